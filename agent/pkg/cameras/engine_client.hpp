#pragma once
// The agent's client of the engine's camera API on the loopback interface.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/contract/engine.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/net/http_client.hpp"

namespace corvane::cameras {

using Local = contract::engine::Local;
using TestResult = contract::engine::TestResult;

// The engine camera operations the reconciler depends on.
class Engine {
 public:
  virtual ~Engine() = default;
  [[nodiscard]] virtual Result<void> Add(const Context& ctx, const Local& local) = 0;
  [[nodiscard]] virtual Result<std::vector<Local>> List(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<void> Remove(const Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual Result<std::string> Snapshot(const Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual Result<void> Update(const Context& ctx, const std::string& id, const Local& local) = 0;
};

// The engine's probes of one camera.
class Prober {
 public:
  virtual ~Prober() = default;
  // The engine's last walk-past answer (an object of any values).
  [[nodiscard]] virtual Result<json::Json> Placement(const Context& ctx, const std::string& id, int64_t seconds) = 0;
  [[nodiscard]] virtual Result<TestResult> Test(const Context& ctx, const Local& local) = 0;
};

inline constexpr std::chrono::seconds kEngineRequestTimeout{30};
inline constexpr std::chrono::seconds kEngineTestTimeout{45};
inline constexpr size_t kEngineAnswerLimit = 1 << 20;
inline constexpr size_t kEngineErrorLimit = 2048;
inline constexpr size_t kEngineFrameLimit = 8 << 20;

// Holds no mutable state of its own: one instance serves several threads at once.
class EngineClient final : public Engine, public Prober {
 public:
  std::string Base;  // without a trailing "/"
  std::string User;  // fixed credentials, used when no holder is set
  std::string Password;
  std::shared_ptr<config::Creds> Creds;  // optional; followed after a rejection
  net::HttpClient Client;

  // Between polls of a running walk-past check, and how long past its length it is awaited.
  std::chrono::milliseconds PlacementPoll{2000};
  std::chrono::milliseconds PlacementSlack{20000};

  [[nodiscard]] Result<std::vector<Local>> List(const Context& ctx) override;
  [[nodiscard]] Result<void> Add(const Context& ctx, const Local& local) override;
  [[nodiscard]] Result<void> Update(const Context& ctx, const std::string& id, const Local& local) override;
  [[nodiscard]] Result<void> Remove(const Context& ctx, const std::string& id) override;
  [[nodiscard]] Result<TestResult> Test(const Context& ctx, const Local& local) override;
  [[nodiscard]] Result<json::Json> Placement(const Context& ctx, const std::string& id, int64_t seconds) override;
  // One JPEG picture; width and quality are asked for only when above 0.
  [[nodiscard]] Result<std::string> Frame(const Context& ctx, const std::string& id, int width, int quality) const;
  [[nodiscard]] Result<std::string> Snapshot(const Context& ctx, const std::string& id) override;

 private:
  // Sends one request with the current credentials and decodes a 2xx answer into `answer`
  // when one is wanted; a 401 is repeated while the holder finds new credentials.
  [[nodiscard]] Result<void> call(const Context& ctx, std::string_view method, const std::string& path,
                                  const json::Ordered* body, json::Json* answer) const;
};

// A client for the engine at `base`, with a 30 s limit on every request.
[[nodiscard]] std::shared_ptr<EngineClient> NewEngineClient(std::string_view base, std::string user,
                                                            std::string password);

}  // namespace corvane::cameras
