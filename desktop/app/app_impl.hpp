#pragma once
// App's state, shared by its source files.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "agent/pkg/core/logger.hpp"
#include "agent/pkg/engine/child.hpp"
#include "agent/pkg/mqtt/pump.hpp"
#include "agent/pkg/paths/paths.hpp"
#include "agent/pkg/pipeline/owner.hpp"
#include "agent/pkg/pipeline/pipeline.hpp"
#include "agent/pkg/platform/filelock.hpp"
#include "agent/pkg/spool/spool.hpp"
#include "desktop/app/app.hpp"

namespace corvane::desktop {

struct App::Impl {
  Options o;
  Logger outLog{stdout, Logger::Zone::local};
  Logger errLog{stderr, Logger::Zone::local};
  Logger* plog = nullptr;  // the pipeline's
  Logger* slog = nullptr;  // start-up messages

  const std::string cfgPath = paths::AgentConfig();
  std::shared_ptr<config::Creds> creds;
  std::unique_ptr<cloud::Client> cloud;
  std::unique_ptr<local::Client> local;

  // Guards cfg, engineExe, last, build and the lifetime context. Never held across I/O.
  mutable std::shared_mutex mu;
  config::Config cfg;  // as loaded: credentials found in the engine's file are never put here
  std::string engineExe;
  std::atomic<bool> engineWarned{false};  // the settings' other engine command is told once
  platform::FileStamp last;
  std::optional<Context> life;
  std::shared_ptr<pipeline::Build> build;

  // Serialises the program's own settings writes, so they reach the file in the order they
  // were made in memory.
  std::mutex saveMu;

  std::unique_ptr<engine::Supervisor> sup;
  std::shared_ptr<engine::LogSink> engineLog;

  // The pipeline's parts that live as long as the program.
  std::mutex rebuildMu;  // one build or rebuild at a time
  std::unique_ptr<spool::Spool> spool;
  mqtt::Waker waker;
  pipeline::Webhook webhook;

  // Who runs recognition: this program (holding `owner`) or another one it shows.
  mutable std::mutex ownMu;
  std::optional<pipeline::Ownership> owner;
  std::string ownErr;  // why the lock could not even be tried, for staff
  std::atomic<bool> attached{false};
  std::jthread ownerWatch;

  std::jthread watch;
  std::jthread closer;
  std::mutex closeMu;
  std::condition_variable closeCv;
  bool closed = false;

  explicit Impl(Options options) : o(std::move(options)), webhook(nullptr) {
    plog = o.PipelineLog != nullptr ? o.PipelineLog : &outLog;
    slog = o.StartupLog != nullptr ? o.StartupLog : &errLog;
  }

  Context lifetime() const {
    std::shared_lock lock(mu);
    return life ? *life : Context::background();
  }
};

}  // namespace corvane::desktop
