#pragma once
// The desktop's own client of the engine's HTTP API: one request each, no second attempt, the
// engine's answers passed through as JSON.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/pkg/config/config.hpp"
#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/net/http_client.hpp"

namespace corvane::local {

inline constexpr std::chrono::seconds kRequestTimeout{45};
// The most of an answer that is decoded, and of an error answer that is shown.
inline constexpr size_t kAnswerLimit = 8388608;
inline constexpr size_t kErrorLimit = 4096;

class Client {
 public:
  Client(std::string_view base, std::string user, std::string password,
         std::shared_ptr<config::Creds> creds = nullptr);

  [[nodiscard]] const std::string& Base() const { return base_; }
  [[nodiscard]] const std::shared_ptr<config::Creds>& Creds() const { return creds_; }

  // One request: `body` is sent as JSON when given, and a 2xx answer is decoded into `out`
  // when given. Camera ids inside `path` must already be escaped.
  [[nodiscard]] Result<void> Do(const Context& ctx, std::string_view method, const std::string& path,
                                const json::Json* body, json::Json* out) const;

  [[nodiscard]] Result<json::Json> Health(const Context& ctx) const;
  [[nodiscard]] Result<json::Json> Stats(const Context& ctx) const;
  [[nodiscard]] Result<json::Json> Events(const Context& ctx, int64_t limit) const;
  [[nodiscard]] Result<json::Json> Cameras(const Context& ctx) const;
  [[nodiscard]] Result<json::Json> AddCamera(const Context& ctx, const json::Json& camera) const;
  [[nodiscard]] Result<json::Json> UpdateCamera(const Context& ctx, std::string_view id, const json::Json& camera) const;
  [[nodiscard]] Result<void> DeleteCamera(const Context& ctx, std::string_view id) const;
  [[nodiscard]] Result<json::Json> DiscoverCameras(const Context& ctx) const;
  [[nodiscard]] Result<json::Json> TestCamera(const Context& ctx, const json::Json& camera) const;
  [[nodiscard]] Result<json::Json> StartPlacementCheck(const Context& ctx, std::string_view id, double seconds) const;
  [[nodiscard]] Result<json::Json> PlacementResult(const Context& ctx, std::string_view id) const;
  [[nodiscard]] Result<json::Json> Identities(const Context& ctx, int64_t limit) const;
  [[nodiscard]] Result<json::Json> Sightings(const Context& ctx, int64_t limit) const;

 private:
  std::string base_;
  std::string user_;
  std::string password_;
  std::shared_ptr<config::Creds> creds_;
  net::HttpClient http_;
};

// The desktop's engine client: `base` without trailing "/", the settings' API user and password,
// and a credentials holder for `credentials_path` seeded with them (fixed when either is set).
[[nodiscard]] std::unique_ptr<Client> localWithCreds(std::string_view base, const config::Config& settings,
                                                     const std::string& credentials_path);

}  // namespace corvane::local
