/*
 * Runs the engine as a confined child process and starts it again after it ends, until Stop is
 * called or the permitted number of exits is reached. Start launches a thread for loop; each pass
 * calls runOnce, which starts the process, has a second thread read its output and turns the exit
 * into an error. Each output line goes to the log writer, the progress report and a short tail
 * from which explain words that error. mu_ guards the state that callers can query, linesMu_ the
 * tail. Health and Stats bypass the supervising thread and ask the engine over HTTP on the
 * caller's thread.
 */
#include "agent/pkg/engine/supervisor.hpp"

#include <algorithm>
#include <array>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/net/http_client.hpp"

namespace corvane::engine {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// explain sees no more than this many lines, so a cause printed earlier in the run is not
// recognised.
constexpr size_t kKeptLines = 12;
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kAnswerLimit = 4 << 20;
constexpr size_t kAdviceCut = 120;
constexpr milliseconds kFirstPause = seconds(1);
constexpr milliseconds kMaxPause = seconds(30);
constexpr milliseconds kGrace = seconds(10);
// A run that lasts at least this long puts the pause back to kFirstPause.
constexpr auto kLongRun = seconds(60);
constexpr auto kProbeTimeout = seconds(5);

}  // namespace

std::string_view to_string(State s) {
  switch (s) {
    case State::Stopped: return "stopped";
    case State::Starting: return "starting";
    case State::Running: return "running";
    case State::Backoff: return "backoff";
    case State::Failed: return "failed";
  }
  // Reached only by a value outside the enum. Without a default label, a compiler that checks enum
  // switches can point out a state that was left out.
  return "stopped";
}

void to_json(json::Json& j, State s) { j = std::string(to_string(s)); }

void to_json(json::Ordered& j, const Progress& p) {
  j = json::Ordered::object();
  j["what"] = p.What;
  j["percent"] = p.Percent;
}

void from_json(const json::Json& j, EnginePaths& v) {
  json::read(j, "frozen", v.Frozen);
  json::read(j, "install_root", v.InstallRoot);
  json::read(j, "state_root", v.StateRoot);
  json::read(j, "config", v.Config);
  json::read(j, "data_dir", v.DataDir);
  json::read(j, "models_dir", v.ModelsDir);
}

void from_json(const json::Json& j, Health& v) {
  json::read(j, "status", v.Status);
  json::read(j, "recognition_model", v.RecognitionModel);
  if (auto it = j.find("cameras"); it != j.end() && !it->is_null()) v.Cameras = it->get<std::map<std::string, bool>>();
  if (auto it = j.find("paths"); it != j.end() && !it->is_null()) v.Paths = it->get<EnginePaths>();
}

void from_json(const json::Json& j, CameraStats& v) {
  json::read(j, "camera_id", v.CameraID);
  // Both levels start as empty objects, so the reads below have an object to look in even when the
  // answer has none. N then stays 0 and WorstBelowGate passes the camera over.
  json::Json pipeline = json::Json::object();
  json::read_object(j, "pipeline", pipeline);
  json::Json best = json::Json::object();
  json::read_object(pipeline, "best_quality", best);
  json::read(best, "n", v.N);
  json::read(best, "fraction_below_gate", v.FractionBelowGate);
}

void from_json(const json::Json& j, Stats& v) {
  if (auto it = j.find("cameras"); it != j.end() && !it->is_null()) v.Cameras = it->get<std::vector<CameraStats>>();
}

std::pair<double, bool> Stats::WorstBelowGate() const {
  double worst = 0;
  // Kept apart from worst because 0 is a valid result: one camera with 50 samples and fraction 0
  // gives {0, true}, while one with 9 samples and fraction 0.8 gives {0, false}.
  bool found = false;
  for (const auto& c : Cameras) {
    if (c.N <= 9) continue;
    if (!found || c.FractionBelowGate > worst) worst = c.FractionBelowGate;
    found = true;
  }
  return {worst, found};
}

// Scans from the oldest line and returns at the first one with a known cause, so an early cause
// wins over whatever follows it. Without one, the last non-blank line is the result.
std::string explain(const std::deque<std::string>& lines) {
  std::string last;
  for (const auto& line : lines) {
    std::string low = to_lower(line);
    if (low.find("address already in use") != std::string::npos ||
        low.find("only one usage of each socket address") != std::string::npos) {
      return "port 8010 is already in use - another Corvane or its engine is still running";
    }
    // Must come before the broader test below, so that a line matching both gets the more specific
    // advice.
    if (low.find("no module named corvane") != std::string::npos) {
      return "the engine is not installed in this Python - run corvane-setup again";
    }
    if (low.find("modulenotfounderror") != std::string::npos || low.find("importerror") != std::string::npos) {
      return "the engine is missing a library - run corvane-setup again";
    }
    std::string_view t = trim_space(line);
    if (!t.empty()) last = t;
  }
  if (last.size() > kAdviceCut) last = last.substr(0, kAdviceCut) + "…";
  return last;
}

// "download: (.+?) (\d{1,3})%", the first match. A match can only begin at the first
// "download: " (any later one lies inside the text a first-place match may take), so one
// pass from there finds the shortest description.
std::optional<std::pair<std::string, int>> matchProgress(std::string_view line) {
  constexpr std::string_view kMark = "download: ";
  size_t at = line.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  size_t from = at + kMark.size();
  auto digit = [&](size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  // Starts one past the mark so that the description has at least one character. For "download:
  // face model 42%", from is 10; the blank after "face" is followed by no digit and is passed
  // over, and the one at 20 is followed by "42%", giving {"face model", 42}.
  for (size_t blank = from + 1; blank < line.size(); ++blank) {
    if (line[blank] != ' ') continue;
    // Counting goes up to four so that a number with more than three digits is seen as too long
    // and refused.
    size_t n = 0;
    while (n < 4 && digit(blank + 1 + n)) ++n;
    if (n >= 1 && n <= 3 && blank + 1 + n < line.size() && line[blank + 1 + n] == '%') {
      int pct = 0;
      for (size_t i = 0; i < n; ++i) pct = pct * 10 + (line[blank + 1 + i] - '0');
      return std::make_pair(std::string(line.substr(from, blank - from)), pct);
    }
  }
  return std::nullopt;
}

// Fills in the absent hooks so that the other methods can call them unchecked. Command and Creds
// may stay empty and are tested where they are used.
Supervisor::Supervisor(Options opts) : opts_(std::move(opts)) {
  if (!opts_.LogWriter) opts_.LogWriter = [](std::string_view) {};
  if (!opts_.now) opts_.now = [] { return std::chrono::steady_clock::now(); };
  if (!opts_.sleep) opts_.sleep = [](const Context& ctx, milliseconds d) { return ctx.sleep(d); };
  if (opts_.grace <= milliseconds::zero()) opts_.grace = kGrace;
}

// Stop has to run before any member is destroyed: the supervising thread uses the options, both
// mutexes and the tail, and without a cancel it might never end.
Supervisor::~Supervisor() { Stop(); }

std::unique_ptr<Supervisor> New(Options opts) { return std::make_unique<Supervisor>(std::move(opts)); }

void Supervisor::Start() {
  std::lock_guard lock(mu_);
  // cancel_ doubles as the mark that supervision was started. Only Stop clears it, which is why a
  // failed supervisor ignores Start until it has been stopped.
  if (cancel_) return;
  // Supervision outlives whichever caller started it, so no caller's context governs it.
  Context ctx = Context::background().with_cancel();
  cancel_ = ctx;
  state_ = engine::State::Starting;
  restarts_ = 0;
  // The thread gets its own copy of ctx because Stop takes cancel_ away. It starts while mu_ is
  // held, so its first state change waits until Start has returned the lock.
  done_ = std::jthread([this, ctx] { loop(ctx); });
}

void Supervisor::Stop() {
  std::optional<Context> cancel;
  std::jthread done;
  {
    // The handles are moved out under the lock but joined without it: the supervising thread and
    // its reader take mu_ themselves, and joining with it held would deadlock.
    std::lock_guard lock(mu_);
    cancel.swap(cancel_);
    done = std::move(done_);
  }
  if (!cancel) return;
  cancel->cancel();
  if (done.joinable()) done.join();
  // Set after the join, so the ending thread cannot overwrite it. The last error is kept.
  setState(engine::State::Stopped, std::nullopt);
}

StateReport Supervisor::State() const {
  std::lock_guard lock(mu_);
  return {state_, lastErr_};
}

int Supervisor::Restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}

Progress Supervisor::Progress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

void Supervisor::setState(engine::State state, std::optional<Error> err) {
  std::lock_guard lock(mu_);
  state_ = state;
  // No error means "leave the old one", so a restarting engine still shows why it last failed;
  // runOnce clears it once the process is running.
  if (err) lastErr_ = std::move(err);
}

void Supervisor::loop(const Context& ctx) {
  milliseconds pause = kFirstPause;
  for (;;) {
    if (ctx.done()) return;
    setState(engine::State::Starting, std::nullopt);
    auto began = opts_.now();
    std::optional<Error> err = runOnce(ctx);
    // An end caused by Stop is not counted as a restart, and Stop sets the final state itself.
    if (ctx.done()) return;
    int restarts = 0;
    {
      std::lock_guard lock(mu_);
      restarts = ++restarts_;
    }
    if (!err) err = Error("engine exited");
    // The limit counts exits, failed starts included: with 3, the engine gets three attempts and
    // there are two pauses between them.
    if (opts_.MaxRestarts > 0 && restarts >= opts_.MaxRestarts) {
      setState(engine::State::Failed, err);
      return;
    }
    setState(engine::State::Backoff, err);
    // Comes before the sleep so that the pause after a long run is already the short one.
    if (opts_.now() - began >= kLongRun) pause = kFirstPause;
    if (!opts_.sleep(ctx, pause) || ctx.done()) return;
    // Gives 1, 2, 4, 8, 16 and then 30 seconds, as 32 is capped.
    if (pause < kMaxPause) pause = std::min(pause * 2, kMaxPause);
  }
}

std::optional<Error> Supervisor::runOnce(const Context& ctx) {
  Result<platform::ProcessSpec> spec = opts_.Command ? opts_.Command(ctx) : failf("no engine command configured");
  if (!spec) return wrapf(spec.error(), "engine failed to start: {}", spec.error());
  auto started = platform::start_confined(*spec);
  if (!started) return wrapf(started.error(), "engine failed to start: {}", started.error());
  platform::ConfinedProcess& proc = **started;
  if (auto cerr = proc.confine_error()) {
    opts_.LogWriter(fmt::format("supervisor: could not confine engine process tree: {}\n", *cerr));
  }
  {
    // Cleared before the reader starts, so the advice cannot come from an earlier run's lines.
    std::lock_guard lock(linesMu_);
    lines_.clear();
  }
  std::optional<Error> result;
  {
    // Reads alongside the wait, because an engine with a full pipe would block and never exit. The
    // thread borrows proc, so it must end before proc is released.
    std::jthread reader([this, &proc] { readOutput(proc); });
    {
      // An error belongs to the run it came from: once the engine runs again it is no longer true.
      std::lock_guard lock(mu_);
      state_ = engine::State::Running;
      lastErr_.reset();
    }
    Result<platform::ExitStatus> status = proc.wait(ctx, opts_.grace);
    // Descendants may hold the pipe open for ever; what the engine wrote is already in it.
    proc.close_output();
    // Joined before the tail is read and the progress cleared: the last lines are then in the
    // tail, and no late line can set the progress again.
    reader.join();
    {
      std::lock_guard lock(mu_);
      progress_ = {};
    }
    if (!ctx.done()) {
      if (status && status->success()) {
        result = Error("engine exited unexpectedly with status 0");
      } else {
        Error exitErr = status ? Error(status->text()) : status.error();
        std::string advice;
        {
          std::lock_guard lock(linesMu_);
          advice = explain(lines_);
        }
        result = advice.empty() ? wrapf(exitErr, "engine exited: {}", exitErr)
                                : wrapf(exitErr, "{} ({})", advice, exitErr);
      }
    }
  }
  // Released before returning, so that loop reports the exit only after this has been done.
  proc.release();
  return result;
}

// Rebuilds lines from chunks that may end anywhere. pending carries an unfinished line into the
// next read; of an overlong line the first kMaxLine bytes are handled and the rest is dropped up
// to its newline.
void Supervisor::readOutput(platform::ConfinedProcess& proc) {
  std::vector<char> buf(kReadChunk);
  std::string pending;
  bool skipping = false;  // the rest of a line longer than the limit
  for (;;) {
    auto n = proc.read_output(buf);
    if (!n || *n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!skipping) {
        // pending never grows beyond kMaxLine, so this cannot wrap below zero.
        size_t room = kMaxLine - pending.size();
        pending.append(piece.substr(0, room));
        if (piece.size() > room) {
          // Cut rather than stop reading: an engine blocked on a full pipe would hang.
          handleLine(pending);
          pending.clear();
          skipping = true;
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) handleLine(pending);
      pending.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // Output may end without a newline, and that last line is often the one that tells why the
  // engine died.
  if (!pending.empty() && !skipping) handleLine(pending);
}

void Supervisor::handleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  // Called with no lock held, so a slow log writer does not hold up callers asking for the state.
  opts_.LogWriter(out);
  noteProgress(line);
  std::lock_guard lock(linesMu_);
  lines_.emplace_back(line);
  while (lines_.size() > kKeptLines) lines_.pop_front();
}

void Supervisor::noteProgress(std::string_view line) {
  auto m = matchProgress(line);
  if (!m) return;
  std::lock_guard lock(mu_);
  // 100 or more means finished and resets the report to "none", so a stored percentage stays
  // within 0 to 99.
  if (m->second < 100) {
    progress_ = {m->first, m->second};
  } else {
    progress_ = {};
  }
}

template <class T>
Result<T> Supervisor::getJSON(const Context& ctx, const std::string& url) const {
  for (;;) {
    // Fetched inside the loop so that the retry after a 401 uses the refreshed credentials.
    config::UserPass cred = opts_.Creds ? opts_.Creds->Get() : config::UserPass{opts_.User, opts_.Password};
    net::Request req{.method = "GET", .url = url};
    if (!cred.user.empty()) req.basic = net::BasicAuth{cred.user, cred.password};
    net::HttpClient client({.timeout = kProbeTimeout});
    auto answer = client.send(ctx, req, kAnswerLimit);
    if (!answer) return fail(answer.error());
    // Refresh reports a change once per change of the file, so this ends.
    if (answer->status == 401 && opts_.Creds && opts_.Creds->Refresh()) continue;
    if (answer->status == 200) return json::decode<T>(answer->body);
    return failf("{} returned {}", url, answer->status_line);
  }
}

Result<Health> Supervisor::Health(const Context& ctx) const {
  if (opts_.HealthURL.empty()) return failf("no health url configured");
  // Inside the class the plain name Health means this method, so the type needs its namespace.
  return getJSON<engine::Health>(ctx, opts_.HealthURL);
}

Result<Stats> Supervisor::Stats(const Context& ctx) const {
  if (opts_.StatsURL.empty()) return failf("no stats url configured");
  return getJSON<engine::Stats>(ctx, opts_.StatsURL);
}

}  // namespace corvane::engine
