#pragma once
// The desktop program's application object: the settings in memory, the head-office user
// client, the engine client and supervisor, the hosted pipeline and its rebuilds, and every
// operation the page calls by name. Nothing here knows about windows: the shell publishes
// `Operations()` and calls `Startup` and `Shutdown`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/pkg/config/config.hpp"
#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/core/logger.hpp"
#include "agent/pkg/engine/supervisor.hpp"
#include "agent/pkg/mqtt/client.hpp"
#include "desktop/internal/cloud/client.hpp"
#include "desktop/internal/local/local.hpp"

namespace corvane::pipeline {
class Webhook;
class Build;
}  // namespace corvane::pipeline
namespace corvane::spool {
class Spool;
}
namespace corvane::mqtt {
class Waker;
}

namespace corvane::desktop {

// One page operation: the arguments the page passed (a JSON array, positional) to the JSON the
// page receives. An error fails the page's call with the error's text.
using Operation = std::function<Result<json::Json>(const Context& ctx, const json::Json& args)>;
using OperationTable = std::map<std::string, Operation, std::less<>>;

// The loopback camera relay as App uses it. The stream proxy is adapted to this.
class StreamRelay {
 public:
  // The head-office live request: hands a camera's live body to the sink until it ends.
  using LiveFn = std::function<Result<void>(const Context& ctx, std::string_view camera_id,
                                            const cloud::LiveSink& sink)>;
  virtual ~StreamRelay() = default;
  // Listens on loopback and relays the engine at `base` with the credentials `creds` holds now.
  [[nodiscard]] virtual Result<void> start(const std::string& base, std::shared_ptr<config::Creds> creds) = 0;
  [[nodiscard]] virtual Result<void> watchRemote(LiveFn live) = 0;
  // A URL for the page's image elements; empty when the relay isn't listening or the id is refused.
  [[nodiscard]] virtual std::string urlFor(std::string_view id, std::string_view file) = 0;
  virtual void stop() = 0;
};

// Who runs recognition on this PC, as the page and the tray show it.
struct RecognitionRunner {
  bool Here = true;        // this program runs the engine and the pipeline itself
  std::string Who = "window";  // "window", "agent", "service", or empty when nobody does
  int Pid = 0;
  bool CanControl = true;  // Start and Stop act on it
  std::string Note;        // staff's sentence when they don't, or when recognition was stopped
};

// The records the page receives.
struct EngineStatus {
  std::string State = "stopped";
  std::string Error;
  int Restarts = 0;
  bool Reachable = false;
  std::string Model;
  std::map<std::string, bool> Cameras;
  std::optional<engine::Progress> Progress;
  std::string Since;  // when the state began, when known
  RecognitionRunner Runner;
};
json::Ordered ToJSON(const EngineStatus& s);

struct PipelineStatus {
  std::string WebhookURL;
  int64_t Queued = 0;
  uint64_t Dropped = 0;
  bool Claimed = false;
  bool Standalone = false;
  bool BrokerUp = false;
  uint64_t Accepted = 0;
  bool Attached = false;  // another process runs the pipeline; the counts are its own
  std::string LastDelivery;
  uint64_t ImagesNotSent = 0;  // visits that went out without their face picture
};
json::Ordered ToJSON(const PipelineStatus& s);

struct SessionInfo {
  bool LoggedIn = false;
  cloud::User User;
  std::string SiteName;
  bool Claimed = false;
  bool Standalone = false;
};
json::Ordered ToJSON(const SessionInfo& s);

struct LiveSnapshot {
  json::Json Stats = json::Json::object();
  json::Json Events = json::Json::array();
  bool Viewing = false;
};
json::Ordered ToJSON(const LiveSnapshot& s);

// What differs between the shipped program and a test.
struct Options {
  // The stream relay; absent: the stream URL operations return empty text.
  std::shared_ptr<StreamRelay> Relay;
  // The pipeline log (standard output, local time) and the start-up log (standard error).
  Logger* PipelineLog = nullptr;
  Logger* StartupLog = nullptr;
  // How often the settings file is looked at (0: 10 s).
  std::chrono::milliseconds WatchEvery{0};
  // The broker client's waits (tests shorten them).
  mqtt::Timings BrokerTimings;
  // How long a stopped engine may take to end before it is killed (0: the supervisor's own).
  std::chrono::milliseconds EngineGrace{0};
};

class App {
 public:
  // Built from the settings file; nothing is started.
  static std::unique_ptr<App> NewApp(Options options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up sequence, once, with the program's lifetime context.
  void Startup(Context lifetime);
  // Ends the lifetime context, stops the relay, the engine and the pipeline's tasks, waiting
  // at most `deadline` for them.
  void Shutdown(std::chrono::milliseconds deadline);

  // Every page operation by name.
  [[nodiscard]] const OperationTable& Operations() const { return ops_; }

  // The folder holding the engine log, for the tray's "open logs".
  [[nodiscard]] std::string LogsDir() const;
  // Empty when the engine program is present, else the sentence to show staff.
  [[nodiscard]] std::string engineMissing() const;
  // The webhook URL the engine is given at its next start; empty before the first listen.
  [[nodiscard]] std::string webhookURL() const;

  // The operations, typed.
  PipelineStatus Pipeline() const;
  SessionInfo Session() const;
  Result<SessionInfo> Login(const Context& ctx, std::string_view email, std::string_view password);
  SessionInfo Logout(const Context& ctx);
  Result<SessionInfo> Claim(const Context& ctx, std::string_view code);
  Result<SessionInfo> RunStandalone();
  EngineStatus Status(const Context& ctx) const;
  EngineStatus StartEngine(const Context& ctx);
  EngineStatus StopEngine(const Context& ctx);
  Result<LiveSnapshot> Live(const Context& ctx);
  std::string StreamURL(std::string_view id) const;
  std::string RemoteStreamURL(std::string_view id) const;

  // For tests: how many rebuilds have finished, and the settings as held in memory.
  [[nodiscard]] uint64_t Rebuilds() const { return rebuilds_.load(); }
  [[nodiscard]] config::Config Settings() const;
  // The desktop heartbeat payload.
  [[nodiscard]] std::string heartbeat() const;
  // One look at the settings file, as the watch does every 10 seconds.
  void checkConfig();
  // True while another process runs recognition for this state root and this one shows it.
  [[nodiscard]] bool Attached() const;
  // One look at who runs recognition, as the program does every two seconds: the owner
  // updates its record; an attached window takes over when the owner has gone and it was not
  // a service.
  void checkOwner();
  // Stops the current build and makes a new one from the settings in memory.
  void restartPipeline();

  struct Impl;

 private:
  explicit App(Options options);
  void buildOps();
  // Stores a session the head-office client made or lost by itself, and every sign-in.
  void persistSession(const cloud::Session& session);
  std::string heartbeatWithin(const Context& ctx) const;
  Result<LiveSnapshot> liveFromCloud(const Context& ctx);
  Result<json::Json> Cameras(const Context& ctx);
  // Takes the pipeline lock and runs recognition here; false when another process holds it.
  bool takeOwnership();
  // Asks the owning process to start or stop its engine and waits a little for its record to say so.
  EngineStatus askOwner(const Context& ctx, std::string_view what);

  std::unique_ptr<Impl> impl_;
  OperationTable ops_;
  std::atomic<uint64_t> rebuilds_{0};
};

}  // namespace corvane::desktop
