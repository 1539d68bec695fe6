#pragma once
// One process per state root runs the engine, the webhook and the pump: the holder of the
// pipeline lock there. It keeps a small record of what only it knows (the engine's state, the
// queue, the broker) in the state root, rewritten whenever that changes, so a window opened
// beside it can show the same. A window of the same account may leave it a note asking it to
// start or stop the engine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/platform/pipeline_lock.hpp"

namespace corvane::pipeline {

inline constexpr std::string_view kProgramAgent = "corvane-agent";
inline constexpr std::string_view kProgramWindow = "corvane-desktop";

struct OwnerRecord {
  int Pid = 0;
  std::string Program;  // kProgramAgent or kProgramWindow
  bool Service = false;  // started by the service manager
  std::string Account;
  std::string StartedAt;
  std::string EndedAt;  // set once it gave recognition up

  std::string EngineState = "stopped";
  std::string EngineError;
  std::string EngineSince;  // when the engine's state last changed
  int Restarts = 0;
  std::string ProgressWhat;
  int ProgressPercent = 0;

  bool Claimed = false;
  bool Standalone = false;
  bool BrokerUp = false;
  int64_t Queued = 0;
  uint64_t Dropped = 0;
  uint64_t Accepted = 0;
  uint64_t ImagesNotSent = 0;
  std::string LastDelivery;
  std::string Webhook;  // with its key masked

  bool operator==(const OwnerRecord&) const = default;
};
json::Ordered ToJSON(const OwnerRecord& r);
OwnerRecord RecordFromJSON(const json::Json& j);

[[nodiscard]] std::string LockPath(const std::string& state_root);
[[nodiscard]] std::string RecordPath(const std::string& state_root);
[[nodiscard]] std::string NotePath(const std::string& state_root);

// The owner's side.
class Ownership {
 public:
  // Takes the lock for this process; nothing when another process holds it.
  [[nodiscard]] static Result<std::optional<Ownership>> TryTake(const std::string& state_root, std::string_view program);

  // The record as this process starts it: who it is, since when.
  [[nodiscard]] OwnerRecord Fresh() const { return me_; }
  // Writes `record` when it differs from the one written last; the engine's "since" follows
  // its state.
  void Publish(OwnerRecord record);
  // When the engine's state `state` began, as last written; empty when the record says otherwise.
  [[nodiscard]] std::string Since(std::string_view state) const {
    return written_ && written_->EngineState == state ? written_->EngineSince : std::string();
  }
  // "start" or "stop", when a window of this account asked since the last look.
  [[nodiscard]] std::optional<std::string> TakeRequest();
  // Writes the last record (recognition given up) and lets the lock go.
  void Release(OwnerRecord last);

 private:
  Ownership(std::string root, platform::PipelineLock lock, OwnerRecord me)
      : root_(std::move(root)), lock_(std::move(lock)), me_(std::move(me)) {}
  void write(const OwnerRecord& record);

  std::string root_;
  platform::PipelineLock lock_;
  OwnerRecord me_;
  std::optional<OwnerRecord> written_;
  bool released_ = false;
};

// Everyone else's side.
struct Owner {
  bool Held = false;  // some process holds the lock now
  std::optional<OwnerRecord> Record;  // what the holder, or the last holder, wrote
};
[[nodiscard]] Owner LookAtOwner(const std::string& state_root);

// True when `record`'s process is one this account may ask to start or stop the engine: the
// same account, and not a service, which the service manager answers for.
[[nodiscard]] bool MayAsk(const OwnerRecord& record);
// Leaves the owner a note: "start" or "stop".
[[nodiscard]] Result<void> Ask(const std::string& state_root, std::string_view what);

// Staff's sentence for who runs recognition when it is not this program, and how to stop it.
[[nodiscard]] std::string WhoRuns(const OwnerRecord& record);

}  // namespace corvane::pipeline
