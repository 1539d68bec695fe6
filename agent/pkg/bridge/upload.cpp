/*
 * Checks images against the size rules and stores them with head office, giving back the storage
 * key. Upload reads a file and passes it to UploadBytes, which asks target() for a URL and PUTs
 * the bytes there. When target() reports ErrImagesNotStored, uploadDirect posts the same bytes to
 * head office instead. The bearer token goes with the head-office requests but is not added to the
 * PUT, which carries the headers named by the target.
 */
#include "agent/pkg/bridge/upload.hpp"

#include <filesystem>
#include <system_error>

#include "agent/pkg/contract/headoffice.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/platform/fs.hpp"

namespace corvane::bridge {
namespace {

namespace fs = std::filesystem;

// The most of an answer read for its text or its key.
constexpr std::size_t kAnswerTextLimit = 4096;
constexpr std::size_t kTargetLimit = 64 * 1024;
constexpr std::size_t kFaceAnswerLimit = 8192;

// The answer's text for an error message: at most 4,096 bytes, trimmed.
std::string answerText(const net::Response& r) {
  std::string_view body(r.body);
  return std::string(trim_space(body.substr(0, kAnswerTextLimit)));
}

// Tells whether HTTP allows the character in a header name; a space or a colon, for instance, is
// refused.
bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// A CR or LF would end the header line and let the rest of the value pass as another header, and a
// NUL would cut the value short as a C string.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace


// Raises the first letter and each letter after a hyphen and lowers the rest, so "x-amz-ACL"
// becomes "X-Amz-Acl". A name with a character outside the token set comes back unchanged.
// UploadBytes relies on this form when it compares names with "Content-Length", "Host" and
// "Content-Type".
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!tokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Result<UploadTarget> DecodeUploadTarget(std::string_view body) {
  UploadTarget t;
  try {
    json::Json j = json::parse_or_throw(body);
    // A null answer decodes to an empty target without an error; target() then refuses it as
    // incomplete.
    if (j.is_null()) return t;
    if (!j.is_object()) return failf("cannot read {} as an upload target", j.type_name());
    json::read(j, "key", t.Key);
    json::read(j, "url", t.URL);
    json::read(j, "expires_in", t.ExpiresIn);
    json::Json headers = json::Json::object();
    json::read_object(j, "headers", headers);
    for (const auto& [k, v] : headers.items()) {
      // A number or null is refused rather than turned into text, and the error names the header.
      if (!v.is_string()) return failf("cannot read {} as the value of upload header {}", v.type_name(), quote(k));
      t.Headers[k] = v.get<std::string>();
    }
  } catch (const std::exception& e) {
    return fail(Error(json::exception_text(e)));
  }
  return t;
}

net::HttpClient SpacesUploader::httpClient() const {
  return Client ? *Client : net::HttpClient(net::ClientOptions{.timeout = kUploadRequestTimeout});
}

std::string SpacesUploader::url(std::string_view route) const { return trim_right(BaseURL, '/') + std::string(route); }

Result<std::string> SpacesUploader::Upload(const Context& ctx, const std::string& path) {
  // Tested before the file is touched, so an uploader without a URL or token reports
  // ErrImagesNotStored even for a missing path.
  if (BaseURL.empty() || Token.empty()) return fail(ErrImagesNotStored);
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return fail(path_error("stat", path, ec.value()));
  // Refuses an oversized file before it is loaded. UploadBytes checks the length again, which
  // covers a file that changed between the two steps.
  if (auto ok = checkImageSize(size); !ok) return fail(ok.error());
  auto data = platform::read_file(path);
  if (!data) return fail(data.error());
  return UploadBytes(ctx, *data);
}

// The limit itself is allowed: 2,097,152 bytes pass and 2,097,153 do not.
Result<void> checkImageSize(std::uint64_t size) {
  if (size == 0) return failf("image file is empty");
  if (size > kMaxImageBytes) return failf("image is {} bytes, over the {} limit", size, kMaxImageBytes);
  return {};
}

Result<std::string> ReadImage(const platform::ConfinedFile& file) {
  if (auto ok = checkImageSize(static_cast<std::uint64_t>(file.size())); !ok) return fail(ok.error());
  // The extra byte exposes a file that has grown past the limit. Capped at exactly 2,097,152
  // bytes, a cut-off image would look like a whole one of that size.
  auto data = file.read(kMaxImageBytes + 1);
  if (!data) return fail(data.error());
  // The file may have changed between the size check and the read.
  if (auto ok = checkImageSize(data->size()); !ok) return fail(ok.error());
  return data;
}

Result<std::string> SpacesUploader::UploadBytes(const Context& ctx, std::string_view bytes) const {
  if (BaseURL.empty() || Token.empty()) return fail(ErrImagesNotStored);
  if (bytes.empty()) return failf("image is empty");
  if (bytes.size() > kMaxImageBytes) return failf("image is {} bytes, over the {} limit", bytes.size(), kMaxImageBytes);
  // One client serves all steps of the upload. Its default limit of 60 s applies to each request,
  // so two steps can take up to 120 s unless the context ends sooner.
  net::HttpClient client = httpClient();
  auto t = target(ctx, client);
  if (!t) {
    // Only a 501 from target() leads to the direct upload; a timeout, another status or an
    // unreadable target ends the call here.
    if (t.error().is(ErrImagesNotStored)) return uploadDirect(ctx, client, bytes);
    return fail(t.error());
  }

  net::Request put{.method = "PUT", .url = t->URL, .body = std::string(bytes)};
  bool content_type = false;
  for (const auto& [k, v] : t->Headers) {
    // The name is checked first because CanonicalHeaderKey does not report an invalid one.
    if (!validHeaderName(k)) return failf("upload: invalid header field name {}", quote(k));
    std::string name = CanonicalHeaderKey(k);
    // The length is the byte count and the host the URL's, whatever the target says.
    if (name == "Content-Length" || name == "Host") continue;
    if (!validHeaderValue(v)) return failf("upload: invalid header field value for {}", quote(name));
    content_type = content_type || name == "Content-Type";
    put.headers.emplace_back(std::move(name), v);
  }
  // Without this libcurl would add a form content type that the target did not ask for.
  if (!content_type) put.headers.emplace_back("Content-Type", "");
  auto r = client.send(ctx, put, kAnswerTextLimit);
  if (!r) return fail(wrapf(r.error(), "upload: {}", r.error()));
  // The key was named along with the target, so the body of the PUT's answer matters only for the
  // error text.
  if (r->status == 200 || r->status == 201) return t->Key;
  return failf("upload returned {}: {}", r->status_line, answerText(*r));
}

Result<UploadTarget> SpacesUploader::target(const Context& ctx, const net::HttpClient& client) const {
  net::Request req{.method = "POST",
                   .url = url(contract::headoffice::kUploadURL),
                   .headers = {{"Content-Type", ""}},
                   .bearer = Token};
  auto r = client.send(ctx, req, kTargetLimit);
  if (!r) return fail(wrapf(r.error(), "ask for an upload url: {}", r.error()));
  // A distinct error value, not just a message, lets UploadBytes recognise this case and change
  // route.
  if (r->status == 501) return fail(ErrImagesNotStored);
  if (r->status == 200) {
    auto t = DecodeUploadTarget(r->body);
    if (!t) return fail(t.error());
    if (t->URL.empty() || t->Key.empty()) return failf("server returned an incomplete upload target");
    return t;
  }
  return failf("upload url returned {}: {}", r->status_line, answerText(*r));
}

// Sends the image in a single request. Unlike the two-step way, the key is known only from the
// answer, so a success without a readable key still counts as a failure.
Result<std::string> SpacesUploader::uploadDirect(const Context& ctx, const net::HttpClient& client,
                                                 std::string_view bytes) const {
  net::Request req{.method = "POST",
                   .url = url(contract::headoffice::kFaces),
                   .headers = {{"Content-Type", "image/jpeg"}},
                   .bearer = Token,
                   .body = std::string(bytes)};
  auto r = client.send(ctx, req, kFaceAnswerLimit);
  if (!r) return fail(wrapf(r.error(), "upload face: {}", r.error()));
  if (r->status == 200 || r->status == 201) {
    std::string key;
    try {
      json::Json j = json::parse_or_throw(r->body);
      if (!j.is_null()) {
        if (!j.is_object()) return failf("cannot read {} as a stored face", j.type_name());
        json::read(j, "key", key);
      }
    } catch (const std::exception& e) {
      return fail(Error(json::exception_text(e)));
    }
    if (key.empty()) return failf("server stored the face but named no key for it");
    return key;
  }
  // With this route refused as well, the caller receives ErrImagesNotStored and can tell it from a
  // failed upload.
  if (r->status == 501) return fail(ErrImagesNotStored);
  return failf("upload face returned {}: {}", r->status_line, answerText(*r));
}

}  // namespace corvane::bridge
