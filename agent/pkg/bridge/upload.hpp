#pragma once
// Face images and snapshots stored with head office.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/pkg/contract/headoffice.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/platform/confine.hpp"

namespace corvane::bridge {

using contract::headoffice::ErrImagesNotStored;

// The most bytes one image may hold.
inline constexpr std::size_t kMaxImageBytes = 2'097'152;
// The overall time limit of each request when the uploader has no client of its own.
inline constexpr std::chrono::seconds kUploadRequestTimeout{60};

// Stores an image and names its storage key.
class Uploader {
 public:
  virtual ~Uploader() = default;
  [[nodiscard]] virtual Result<std::string> UploadBytes(const Context& ctx, std::string_view bytes) const = 0;
};

// "image file is empty" for 0, the over-the-limit error above kMaxImageBytes.
[[nodiscard]] Result<void> checkImageSize(std::uint64_t size);
// The whole of an image file, under the same size rules as an upload.
[[nodiscard]] Result<std::string> ReadImage(const platform::ConfinedFile& file);

// Head office's answer to a request for an upload target.
struct UploadTarget {
  std::string Key;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::int64_t ExpiresIn = 0;  // read, not used
};
[[nodiscard]] Result<UploadTarget> DecodeUploadTarget(std::string_view body);

// "Content-Type" for "content-type": the canonical form of a header name.
std::string CanonicalHeaderKey(std::string_view name);

// The head-office uploader: a two-step upload (ask for a target, PUT the bytes there),
// falling back to posting the bytes directly when head office hands out no targets.
// Holds no mutable state: may be used from several threads at once.
class SpacesUploader final : public Uploader {
 public:
  SpacesUploader() = default;
  SpacesUploader(std::string base_url, std::string token) : BaseURL(std::move(base_url)), Token(std::move(token)) {}

  // Uploads the file at `path` (at most kMaxImageBytes) and returns its key.
  [[nodiscard]] Result<std::string> Upload(const Context& ctx, const std::string& path);
  // Uploads bytes held in memory (face images, camera snapshots) and returns their key.
  [[nodiscard]] Result<std::string> UploadBytes(const Context& ctx, std::string_view bytes) const override;

  std::string BaseURL;  // trailing "/" are dropped when a request URL is built
  std::string Token;    // the agent token, sent as a bearer token
  std::optional<net::HttpClient> Client;  // absent: a client with a 60 s limit per request

 private:
  [[nodiscard]] net::HttpClient httpClient() const;
  [[nodiscard]] std::string url(std::string_view route) const;
  [[nodiscard]] Result<UploadTarget> target(const Context& ctx, const net::HttpClient& client) const;
  [[nodiscard]] Result<std::string> uploadDirect(const Context& ctx, const net::HttpClient& client,
                                                 std::string_view bytes) const;
};

}  // namespace corvane::bridge
