#pragma once
// Keeps the engine running: starts it confined, copies its output into the engine log,
// follows its model downloads, restarts it with growing pauses, turns an exit into advice
// for shop staff, and asks it about its health and statistics.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/platform/process.hpp"

namespace corvane::engine {

enum class State { Stopped, Starting, Running, Backoff, Failed };

// "stopped", "starting", "running", "backoff", "failed".
std::string_view to_string(State s);
void to_json(json::Json& j, State s);

// A model download in progress; empty What and 0 mean none.
struct Progress {
  std::string What;
  int Percent = 0;  // 0..99
  bool operator==(const Progress&) const = default;
};
void to_json(json::Ordered& j, const Progress& p);

struct EnginePaths {
  bool Frozen = false;
  std::string InstallRoot;
  std::string StateRoot;
  std::string Config;
  std::string DataDir;
  std::string ModelsDir;
};

// The engine's answer to its health route.
struct Health {
  std::string Status;
  std::string RecognitionModel;
  std::map<std::string, bool> Cameras;  // camera id -> connected
  EnginePaths Paths;
};

// One camera of the engine's statistics: its pipeline's best-quality samples.
struct CameraStats {
  std::string CameraID;
  int64_t N = 0;
  double FractionBelowGate = 0;
};

// The engine's answer to its statistics route.
struct Stats {
  std::vector<CameraStats> Cameras;

  // The largest fraction below the quality gate among cameras with at least 10 samples
  // (the first wins a tie), and whether there was such a camera.
  [[nodiscard]] std::pair<double, bool> WorstBelowGate() const;
};

void from_json(const json::Json& j, EnginePaths& v);
void from_json(const json::Json& j, Health& v);
void from_json(const json::Json& j, CameraStats& v);
void from_json(const json::Json& j, Stats& v);

struct Options {
  // Prepares the engine process; called before every attempt.
  std::function<Result<platform::ProcessSpec>(const Context&)> Command;
  // Takes the engine's output lines and the supervisor's notes; absent: discarded.
  std::function<void(std::string_view)> LogWriter;
  // The engine credentials holder; when absent, User and Password are used.
  std::shared_ptr<config::Creds> Creds;
  std::string HealthURL;
  std::string StatsURL;
  std::string User;
  std::string Password;
  // Exits after which supervision gives up; 0 or less: never.
  int MaxRestarts = 0;
  std::function<std::chrono::steady_clock::time_point()> now;

  // The pause between runs (default: the context's own sleep), and how long a stopped
  // engine may take to end before it is killed (0: 10 s). Tests shorten both.
  std::function<Result<void>(const Context&, std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds grace{0};
};

struct StateReport {
  engine::State state = engine::State::Stopped;
  std::optional<Error> err;  // the failure of the last run; cleared once the engine runs again
};

class Supervisor {
 public:
  explicit Supervisor(Options opts);
  // Stops supervision first.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Begins supervision unless it is already running (or has failed and not been stopped).
  void Start();
  // Ends supervision and returns once the engine and everything it started have gone.
  void Stop();

  [[nodiscard]] StateReport State() const;
  // Exits counted since the last Start.
  [[nodiscard]] int Restarts() const;
  [[nodiscard]] engine::Progress Progress() const;
  [[nodiscard]] Result<engine::Health> Health(const Context& ctx) const;
  [[nodiscard]] Result<engine::Stats> Stats(const Context& ctx) const;

 private:
  void loop(const Context& ctx);
  std::optional<Error> runOnce(const Context& ctx);
  void readOutput(platform::ConfinedProcess& proc);
  void handleLine(std::string_view line);
  void noteProgress(std::string_view line);
  void setState(engine::State state, std::optional<Error> err);
  template <class T>
  Result<T> getJSON(const Context& ctx, const std::string& url) const;

  Options opts_;

  mutable std::mutex mu_;
  engine::State state_ = engine::State::Stopped;
  std::optional<Error> lastErr_;
  int restarts_ = 0;
  std::optional<Context> cancel_;
  std::jthread done_;
  engine::Progress progress_;

  mutable std::mutex linesMu_;
  std::deque<std::string> lines_;  // the current run's last output lines, oldest first
};

std::unique_ptr<Supervisor> New(Options opts);

// Advice for shop staff from an exited engine's last output lines, or the last non-empty
// line (cut to 120 bytes), or empty text.
std::string explain(const std::deque<std::string>& lines);

// The download and percentage a line reports ("download: <what> <n>%"), if any.
std::optional<std::pair<std::string, int>> matchProgress(std::string_view line);

}  // namespace corvane::engine
