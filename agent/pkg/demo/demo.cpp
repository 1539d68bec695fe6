/*
 * Seals and opens demo bundles and turns their text into cameras and settings. Seal and Open
 * mirror each other over one layout: the 8-byte signature, a 12-byte nonce, the ciphertext and a
 * 16-byte tag, under the key that keyFor makes from the unlock code. The text Open returns is what
 * Decode takes, and the two to_json functions write the form Decode reads back. Failures come back
 * as values, so Decode catches what from_json throws. Nothing but constants is shared between
 * calls.
 */
#include "agent/pkg/demo/demo.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace corvane::demo {

namespace {

// Fixed for the life of the bundle format: every bundle ever made is keyed with it.
constexpr std::string_view kKeyPrefix = "corvane demo bundle v1:";
// Stops the build when an edit changes the prefix's length; an edit of the same length gets past
// it and still changes every key.
static_assert(kKeyPrefix.size() == 23);

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Null when the allocation fails, which Open and Seal test as the first term of their && chains.
// The deleter frees the context on every return path.
CipherCtx new_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

void to_json(json::Ordered& j, const Camera& c) {
  j = json::Ordered::object();
  j["id"] = c.ID;
  // The label and a zero width are left out, while the other keys are written even when empty.
  // Decode reads a missing key back as the field's default, so a round trip gives an equal Camera.
  if (!c.Label.empty()) j["label"] = c.Label;
  j["host"] = c.Host;
  j["port"] = c.Port;
  j["path"] = c.Path;
  j["username"] = c.Username;
  j["password"] = c.Password;
  if (c.MaxWidth != 0) j["max_width"] = c.MaxWidth;
}

void from_json(const json::Json& j, Camera& c) {
  // Reached through get<Camera>() in Decode, which turns the exception into Decoded::err.
  if (!j.is_object()) throw std::invalid_argument("a camera must be an object");
  json::read(j, "id", c.ID);
  json::read(j, "label", c.Label);
  json::read(j, "host", c.Host);
  json::read(j, "port", c.Port);
  json::read(j, "path", c.Path);
  json::read(j, "username", c.Username);
  json::read(j, "password", c.Password);
  json::read(j, "max_width", c.MaxWidth);
}

void to_json(json::Ordered& j, const Payload& p) {
  j = json::Ordered::object();
  if (!p.Cameras.empty()) {
    j["cameras"] = json::Ordered::array();
    for (const auto& c : p.Cameras) j["cameras"].push_back(c);
  }
  if (!p.EnrolCode.empty()) j["enrol_code"] = p.EnrolCode;
  if (!p.CloudBase.empty()) j["cloud_base"] = p.CloudBase;
}

std::string NormalizeCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    // Bytes outside a-z pass through unchanged and no locale is consulted, so "abcd-efgh ijkl"
    // gives "ABCDEFGHIJKL" and the UTF-8 bytes of "ü" stay as they are.
    if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::array<unsigned char, 32> keyFor(std::string_view code) {
  std::string material(kKeyPrefix);
  material += NormalizeCode(code);
  std::array<unsigned char, 32> key{};
  SHA256(bytes(material), material.size(), key.data());
  return key;
}

Result<std::string> Open(std::string_view code, std::string_view bundle) {
  // The signature is tested before the size, so a large file of another kind is reported as not
  // being a bundle.
  if (bundle.size() < kSignature.size() || !bundle.starts_with(kSignature)) {
    return failf("not a Corvane demo bundle");
  }
  // Beyond refusing odd files, this bound keeps the later casts of sizes to int in range.
  if (bundle.size() > kMaxBundle) return failf("the demo bundle is larger than {} bytes, so it is not one", kMaxBundle);
  auto key = keyFor(code);
  std::string_view rest = bundle.substr(kSignature.size());
  if (rest.size() < kNonceSize) return failf("bundle is truncated");
  std::string_view nonce = rest.substr(0, kNonceSize);
  std::string_view sealed = rest.substr(kNonceSize);
  // A missing tag, a wrong code and altered bytes share this one message, since a failed tag can't
  // tell a wrong key from changed data.
  const Error wrong("that unlock code does not open this bundle");
  if (sealed.size() < kTagSize) return fail(wrong);
  std::string_view cipher = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));

  auto ctx = new_ctx();
  std::string plain(cipher.size(), '\0');
  int len = 0, fin = 0;
  // The order matters: cipher, nonce length, then key and nonce, then the signature as
  // authenticated data (null output), then the ciphertext. The tag must be set before the final
  // call, which compares it; until that returns 1, the bytes in plain are unverified and must not
  // leave this function.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(kSignature), static_cast<int>(kSignature.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes(cipher),
                              static_cast<int>(cipher.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  if (!ok) return fail(wrong);
  plain.resize(static_cast<size_t>(len + fin));
  return plain;
}

Decoded Decode(std::string_view content) {
  Decoded d;
  if (content.size() > kMaxBundle) {
    d.err = errorf("the demo content is larger than {} bytes", kMaxBundle);
    return d;
  }
  auto doc = json::decode<json::Json>(content);
  if (!doc) {
    d.err = doc.error();
    return d;
  }
  try {
    const json::Json& j = *doc;
    if (content.starts_with('[')) {
      // push_back runs after get<Camera>() has succeeded, so a faulty camera is not added and
      // those before it stay in the payload.
      for (const auto& c : j) d.payload.Cameras.push_back(c.get<Camera>());
      return d;
    }
    if (!j.is_object()) throw std::invalid_argument("the demo content must be a list of cameras or an object");
    if (auto it = j.find("cameras"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::invalid_argument("\"cameras\" must be a list");
      for (const auto& c : *it) d.payload.Cameras.push_back(c.get<Camera>());
    }
    json::read(j, "enrol_code", d.payload.EnrolCode);
    json::read(j, "cloud_base", d.payload.CloudBase);
  } catch (const std::exception& e) {
    // d.payload is left as far as it was filled, so callers must look at err before relying on it.
    d.err = Error(json::exception_text(e));
  }
  return d;
}

Result<std::string> Seal(std::string_view code, std::string_view content, std::string_view nonce) {
  std::string n(nonce);
  if (n.empty()) {
    n.resize(kNonceSize);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(n.data()), static_cast<int>(n.size())) != 1) {
      return failf("the random source failed");
    }
  }
  // Catches a caller's nonce of the wrong length; the random one has kNonceSize bytes already.
  if (n.size() != kNonceSize) return failf("a nonce is {} bytes", kNonceSize);
  auto key = keyFor(code);
  auto ctx = new_ctx();
  std::string cipher(content.size(), '\0');
  std::string tag(kTagSize, '\0');
  int len = 0, fin = 0;
  // The same steps as in Open with the tag read out instead of set. It exists only after the final
  // call, so that control call comes last.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(n)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(kSignature), static_cast<int>(kSignature.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len, bytes(content),
                              static_cast<int>(content.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
  if (!ok) return failf("sealing the demo bundle failed");
  cipher.resize(static_cast<size_t>(len + fin));
  return std::string(kSignature) + n + cipher + tag;
}

}  // namespace corvane::demo
