#pragma once
// The shop PC's client of head office's agent API for cameras: desired cameras, state
// reports, snapshots, camera checks and live-frame pushes.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/contract/headoffice.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/net/http_client.hpp"

namespace corvane::cameras {

using Desired = contract::headoffice::Desired;
using State = contract::headoffice::State;
using Report = contract::headoffice::Report;
using Job = contract::headoffice::Job;
using CheckResult = contract::headoffice::Result;

// Head office's camera operations the reconciler depends on.
class Cloud {
 public:
  virtual ~Cloud() = default;
  [[nodiscard]] virtual Result<std::vector<cameras::Desired>> Desired(const Context& ctx) = 0;
  // Stores a camera's snapshot; the key is empty when head office took it directly.
  [[nodiscard]] virtual Result<std::string> PutSnapshot(const Context& ctx, const std::string& id,
                                                        std::string_view jpeg) = 0;
  [[nodiscard]] virtual Result<void> Report(const Context& ctx, const cameras::Report& report) = 0;
  [[nodiscard]] virtual Result<std::string> UploadSnapshot(const Context& ctx, std::string_view jpeg) = 0;
  // False while the PC has no agent token: then no snapshot is taken and nothing is sent.
  [[nodiscard]] virtual bool Claimed() const { return true; }
};

// Head office's camera checks.
class Checks {
 public:
  virtual ~Checks() = default;
  [[nodiscard]] virtual Result<std::vector<Job>> Pending(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<void> Submit(const Context& ctx, const CheckResult& result) = 0;
};

// Stores image bytes and names their storage key.
using UploadFunc = std::function<Result<std::string>(const Context& ctx, std::string_view bytes)>;

// Without an agent token nothing is asked of head office.
extern const Error ErrNotClaimed;  // "this PC is not claimed by a company yet"

inline constexpr std::chrono::seconds kCloudRequestTimeout{20};
inline constexpr std::chrono::seconds kLiveWantedTimeout{60};
inline constexpr size_t kCloudAnswerLimit = 4 << 20;
inline constexpr size_t kPushAnswerLimit = 4096;

// True when `err` is, or wraps, the uploader's "server does not store images".
[[nodiscard]] bool isImagesDisabled(const Error& err);

// Holds no mutable state: the reconciler, the checks and the live pusher share one instance.
class CloudClient final : public Cloud, public Checks {
 public:
  std::string Base;  // without a trailing "/"
  std::string Token;  // the agent token
  net::HttpClient Client;
  UploadFunc Upload;  // optional

  [[nodiscard]] Result<std::vector<cameras::Desired>> Desired(const Context& ctx) override;
  [[nodiscard]] Result<void> Report(const Context& ctx, const cameras::Report& report) override;
  [[nodiscard]] Result<std::vector<Job>> Pending(const Context& ctx) override;
  [[nodiscard]] Result<void> Submit(const Context& ctx, const CheckResult& result) override;
  // Head-office ids of the cameras someone wants to watch.
  [[nodiscard]] Result<std::vector<std::string>> LiveWanted(const Context& ctx);
  [[nodiscard]] Result<std::string> UploadSnapshot(const Context& ctx, std::string_view jpeg) override;
  [[nodiscard]] bool Claimed() const override { return !Token.empty(); }
  [[nodiscard]] Result<std::string> PutSnapshot(const Context& ctx, const std::string& id,
                                                std::string_view jpeg) override;
  // The engine camera id of head office's camera `id`.
  [[nodiscard]] Result<std::string> LiveEngineID(const Context& ctx, const std::string& id);
  // Uploads frame records as `stream` produces them, until it ends or head office answers.
  [[nodiscard]] Result<void> PushLive(const Context& ctx, const std::string& id, net::BodySource stream) const;

 private:
  [[nodiscard]] Result<void> call(const Context& ctx, std::string_view method, std::string_view path,
                                  const json::Ordered* body, json::Json* answer) const;
  [[nodiscard]] Result<void> putSnapshotDirect(const Context& ctx, const std::string& id,
                                               std::string_view jpeg) const;
};

// A client of head office at `base` with the agent token, with a 20 s limit on every request.
[[nodiscard]] std::shared_ptr<CloudClient> NewCloudClient(std::string_view base, std::string token);

}  // namespace corvane::cameras
