#pragma once
// Keeps the engine's cameras equal to head office's list, offers cameras only the engine
// knows for adoption, and reports each camera's state with a fresh snapshot.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/cameras/cloud_client.hpp"
#include "agent/pkg/cameras/engine_client.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/logger.hpp"

namespace corvane::cameras {

inline constexpr std::chrono::seconds kDefaultSyncInterval{120};
inline constexpr std::chrono::seconds kDefaultEngineRetry{10};
inline constexpr std::chrono::seconds kDefaultSnapshotEvery{60};
inline constexpr std::chrono::seconds kDefaultEngineStartGrace{90};

// One thread runs it; nothing in it is shared with other threads but the clients.
class Syncer {
 public:
  std::shared_ptr<cameras::Engine> Engine;
  std::shared_ptr<cameras::Cloud> Cloud;
  Logger* Log = nullptr;                    // may be null: nothing is logged
  std::chrono::milliseconds Interval{0};    // between passes; 0 or less: 120 s
  std::chrono::milliseconds SnapshotEvery{0};  // between state reports; 0 or less: 60 s
  // The next pass after one that found the engine down: at start the engine is still coming
  // up, and its cameras shouldn't wait a whole interval for it. 0 or less: 10 s.
  std::chrono::milliseconds EngineRetry{0};
  // How long after Run starts an engine that has never answered is still taken as starting,
  // not as unavailable, and goes unlogged. 0 or less: 90 s.
  std::chrono::milliseconds StartGrace{0};
  std::shared_ptr<cameras::Checks> Checks;  // may be absent
  std::shared_ptr<cameras::Prober> Prober;  // may be absent

  // Passes and reports until the context ends, starting with a pass at once.
  void Run(const Context& ctx);
  // One full pass: apply head office's list, report with adoptions, run the waiting checks.
  // False when the engine could not be reached.
  bool Once(const Context& ctx);

 private:
  void reportWith(const Context& ctx, const std::vector<Desired>& adopt);
  void report(const Context& ctx);
  void runChecks(const Context& ctx, const std::vector<Desired>& desired);

  // An engine that does not answer: logged once it has answered before or is late.
  void engineDown(std::string_view what, const Error& err);

  // Engine camera id -> head-office revision last applied to it in the engine.
  std::map<std::string, int64_t> applied;
  bool engine_answered_ = false;
  Context::Clock::time_point quiet_until_{};
};

// The engine camera a desired camera stands for.
[[nodiscard]] Local toLocal(const Desired& d);

// A reconciler over one engine client (engine and probes) and one head-office client
// (cameras and checks), with the program's logger.
[[nodiscard]] std::unique_ptr<Syncer> New(std::shared_ptr<EngineClient> engine, std::shared_ptr<CloudClient> cloud,
                                          Logger* log);

}  // namespace corvane::cameras
