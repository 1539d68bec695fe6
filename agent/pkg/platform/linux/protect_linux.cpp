// AES-256-GCM under a 32-byte key kept in a root-only file outside the state folder.
// Sealed form: version byte, 12-byte nonce, ciphertext, 16-byte tag.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/protect.hpp"

namespace corvane::platform {
namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
// Authenticated with each value but not stored in it, so protect and unprotect must use the same
// text; changing it makes earlier sealed values fail to open.
constexpr std::string_view kAad = "corvane secret v1";

using Key = std::string;

// Keys already read, by path: a settings load with five secrets reads the file once.
std::mutex cache_mu;
// Hold cache_mu while using the returned reference; the map itself has no locking.
std::map<std::string, Key>& cache() {
  static std::map<std::string, Key> keys;
  return keys;
}

// `missing` lets machine_key tell an absent file from one that is unreadable or has the wrong
// length.
Result<Key> read_key(const std::string& path, bool& missing) {
  auto data = read_file(path, &missing);
  if (!data) return fail(wrap(data.error(), "machine key"));
  if (data->size() != kKeySize) return failf("machine key {} is damaged (wrong length)", path);
  return std::move(*data);
}

// Makes a new key under a private temporary name and links it into place. link() never
// replaces an existing file, so when two processes race, one key wins and the loser reads it.
Result<Key> create_key(const std::string& path) {
  std::string dir = dir_of(path);
  if (auto r = make_dirs(dir, 0700); !r) return fail(wrap(r.error(), "machine key"));
  unsigned char raw[kKeySize];
  if (RAND_bytes(raw, sizeof raw) != 1) return failf("machine key: the random source failed");
  Key key(reinterpret_cast<const char*>(raw), sizeof raw);
  OPENSSL_cleanse(raw, sizeof raw);

  unsigned char tag[8];
  RAND_bytes(tag, sizeof tag);
  std::string tmp = path + "." + std::to_string(getpid());
  // Each random byte gives one hex digit from its low four bits: 0xa7 adds '7'.
  for (unsigned char c : tag) tmp += "0123456789abcdef"[c & 15];
  tmp += ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(wrap(path_error("create", tmp, errno), "machine key"));
  // The key is complete and flushed before link() gives it its final name, so a reader of `path`
  // can't see a partly written key.
  bool ok = write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && fsync(fd) == 0;
  // Saved at once, because close() and unlink() may change errno.
  int err = errno;
  close(fd);
  if (!ok) {
    unlink(tmp.c_str());
    return fail(wrap(path_error("write", tmp, err), "machine key"));
  }
  int linked = link(tmp.c_str(), path.c_str());
  err = errno;
  unlink(tmp.c_str());
  if (linked != 0 && err != EEXIST) return fail(wrap(path_error("link", path, err), "machine key"));
  (void)sync_dir(dir);
  // Another process's key is already in place. This one's is dropped, since data sealed with it
  // couldn't be opened with the key on disk.
  if (linked != 0) {
    bool missing = false;
    return read_key(path, missing);
  }
  return key;
}

// protect passes `create` as true. unprotect passes false, since a new key couldn't open data
// sealed earlier.
Result<Key> machine_key(bool create) {
  std::string path = machine_key_path();
  {
    std::lock_guard lock(cache_mu);
    if (auto it = cache().find(path); it != cache().end()) return it->second;
  }
  // The lock isn't held during file work, so two threads may both get here; create_key leaves them
  // with the same key.
  bool missing = false;
  auto key = read_key(path, missing);
  // Only a missing file leads to a new key. Replacing a damaged one would hide the error and
  // strand what it had sealed.
  if (!key && missing && create) key = create_key(path);
  if (!key) return key;
  std::lock_guard lock(cache_mu);
  // Failures aren't cached, so a later call tries the file again. A cached key is used until the
  // process ends, even if the file changes.
  cache()[path] = *key;
  return key;
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::string machine_key_path() {
  std::string p = getenv("CORVANE_MACHINE_KEY");
  return p.empty() ? std::string("/etc/corvane/machine.key") : p;
}

Result<std::string> protect(std::string_view plain) {
  auto key = machine_key(true);
  if (!key) return fail(key.error());
  // For 5 bytes of plain text this is 1 + 12 + 5 + 16 = 34: nonce at offset 1, ciphertext at 13,
  // tag at 18.
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = kVersion;
  // A fresh nonce for each call: GCM loses its protection when a nonce repeats under one key.
  if (RAND_bytes(bytes + 1, kNonceSize) != 1) return failf("the random source failed");
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> c(EVP_CIPHER_CTX_new());
  int n = 0;
  // The update with a null output feeds in kAad; the next one overwrites `n` with the ciphertext
  // length. The tag can be fetched only after the final step.
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr,
                                    reinterpret_cast<const unsigned char*>(key->data()), bytes + 1) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), bytes + 1 + kNonceSize, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), bytes + 1 + kNonceSize + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes + out.size() - kTagSize) == 1;
  if (!ok) return failf("encryption failed");
  return out;
}

Result<std::string> unprotect(std::string_view sealed) {
  // Sealed empty text is exactly 29 bytes. Checking this first keeps the subtraction for `body`
  // from wrapping below zero.
  if (sealed.size() < 1 + kNonceSize + kTagSize) return failf("the data is too short to be protected data");
  if (static_cast<unsigned char>(sealed[0]) != kVersion) return failf("the data is not protected data of a known kind");
  auto key = machine_key(false);
  if (!key) return fail(key.error());
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t body = sealed.size() - 1 - kNonceSize - kTagSize;
  std::string out(body, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> c(EVP_CIPHER_CTX_new());
  int n = 0;
  unsigned char tag[kTagSize];
  std::copy(in + sealed.size() - kTagSize, in + sealed.size(), tag);
  // The tag must be set before the final step, which compares it; until that succeeds, `out` holds
  // unverified text.
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr,
                                    reinterpret_cast<const unsigned char*>(key->data()), in + 1) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in + 1 + kNonceSize,
                              static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &n) == 1;
  if (!ok) {
    // Decrypted bytes that failed the check are wiped, not returned.
    OPENSSL_cleanse(out.data(), out.size());
    return failf("the data was protected on another machine or is damaged");
  }
  return out;
}

}  // namespace corvane::platform
