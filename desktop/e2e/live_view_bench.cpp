// The Live view's cost in the release corvane-desktop on a claimed, signed-in shop PC with two
// cameras recognising someone every 5 s each, and every minute each: CPU of the program and its
// web processes (the engine left out), and how much of the window X was asked to draw again.
//
// CORVANE_BENCH_PAGE_BASELINE names a git revision whose page is measured beside the current
// one on the same program, alternately, sample by sample; the figures then carry the ratio of
// the current page to it. CORVANE_BENCH_SECONDS sets each sample (default 90) and
// CORVANE_BENCH_ROUNDS the samples of each kind (default 2).

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"
#include "desktop/e2e/webdriver.hpp"

// Last: Xlib defines macros (None, Success, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using json::Json;
using Clock = std::chrono::steady_clock;

// Starts a broker, a simulated head office and a display, lets the program claim and sign in once,
// then takes samples in rounds and prints median figures for each visit rate. Each sample starts
// the program afresh, waits until arrivals show, and reads process CPU time and X damage reports
// over the same span before ending it. The samples share the home and data directories prepared at
// the start, so the set-up must succeed and its program must be gone before the first sample. A
// check that calls fail ends the whole run with status 1.
const std::string kProgram = CORVANE_DESKTOP_PROGRAM;
const std::string kShim = CORVANE_PAGE_SHIM;

// std::exit does not unwind the stack, so destructors of locals in the callers do not run on this
// path.
[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "live_view_bench: {}\n", why);
  std::exit(1);
}

// Unset and empty both give the fallback. Text must be used up entirely: "90s" stops at the "s"
// and is refused, as are 0 and negative numbers.
long number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 1) fail(fmt::format("{} must be a whole number above 0, not {}", name, v));
  return n;
}

// Inside single quotes the shell treats only the quote itself as special, so each one closes the
// text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The page of `revision`, built with the current page's packages into `out`.
void buildPage(const std::string& revision, const testutil::TempDir& dir, const std::string& out) {
  std::string src = testutil::source_dir();
  std::string tree = dir.file("tree");
  // git archive exports committed files, so node_modules is linked in from the current checkout.
  // The output directory lies outside the exported project, and Vite empties such a directory only
  // when told to with --emptyOutDir. Every path and the revision are quoted because they become
  // part of one shell script.
  std::string script = fmt::format(
      "set -e; mkdir -p {tree}; git -C {src} archive {rev} desktop/frontend | tar -x -C {tree}; "
      "ln -s {src}/desktop/frontend/node_modules {tree}/desktop/frontend/node_modules; "
      "cd {tree}/desktop/frontend; node node_modules/vite/bin/vite.js build --logLevel warn --outDir {out} --emptyOutDir",
      fmt::arg("tree", shellQuote(tree)), fmt::arg("src", shellQuote(src)), fmt::arg("rev", shellQuote(revision)),
      fmt::arg("out", shellQuote(out)));
  auto r = testutil::run_program("/bin/sh", {"-c", script}, {.timeout = std::chrono::seconds(300)});
  if (r.status != 0) fail("cannot build the page of " + revision + ": " + r.err + r.out);
}

// Everything X is asked to draw again in one window, as reported by the DAMAGE extension.
class Repaints {
 public:
  Repaints(const std::string& display, int pid) : d_(XOpenDisplay(display.c_str())) {
    if (d_ == nullptr) fail("cannot open " + display);
    int error = 0;
    if (!XDamageQueryExtension(d_, &event_, &error)) fail("the X server has no DAMAGE extension");
    window_ = find(DefaultRootWindow(d_), pid);
    if (window_ == 0) fail("no window of the program");
    XWindowAttributes a{};
    XGetWindowAttributes(d_, window_, &a);
    // The area is read once, so windows() is right only while the window keeps this size.
    area_ = static_cast<double>(a.width) * a.height;
    // Raw rectangles report every drawing, even over an area already reported, so repeated
    // painting of one spot counts each time and the damage never has to be subtracted.
    damage_ = XDamageCreate(d_, window_, XDamageReportRawRectangles);
    // Waits until the server has processed the request, then throws away what has queued up, so
    // counting starts from zero and leaves out reports from the set-up.
    XSync(d_, False);
    drain();
    pixels_ = 0;
  }
  ~Repaints() {
    XDamageDestroy(d_, damage_);
    XCloseDisplay(d_);
  }
  Repaints(const Repaints&) = delete;
  Repaints& operator=(const Repaints&) = delete;

  // Collects reports until `until`.
  void collect(Clock::time_point until) {
    while (Clock::now() < until) {
      // The wait is capped at 100 ms, so a quiet window cannot hold the loop far past `until`. The
      // result of poll does not matter, because drain checks the queue either way.
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      (void)::poll(&p, 1, 100);
      drain();
    }
  }
  // The pixels drawn again, in whole windows.
  double windows() const { return pixels_ / area_; }

 private:
  void drain() {
    // XPending returns without waiting, so XNextEvent is called only when an event is there and
    // does not block.
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      // The server assigns extension event numbers at run time, so the type is compared with the
      // base found by XDamageQueryExtension.
      if (e.type == event_ + XDamageNotify) {
        const auto* n = reinterpret_cast<const XDamageNotifyEvent*>(&e);
        // In a window of 1000 by 800, a rectangle of 500 by 800 adds 400000 pixels, which
        // windows() reports as 0.5.
        pixels_ += static_cast<double>(n->area.width) * n->area.height;
      }
    }
  }
  // Searches depth first from `w` for a window that carries the pid and is visible, and returns 0
  // if there is none. It must descend because a window manager may put program windows inside
  // frames of its own.
  Window find(Window w, int pid) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool mine = false;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                           &after, &data) == Success &&
        data != nullptr && n == 1) {
      // Xlib hands out 32-bit properties as an array of long, even where long has 64 bits, hence
      // the cast to unsigned long.
      mine = static_cast<int>(*reinterpret_cast<unsigned long*>(data)) == pid;
    }
    if (data != nullptr) XFree(data);
    XWindowAttributes a{};
    // A window with the right pid that is not on screen is passed over, and the search goes on
    // among its children.
    if (mine && XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable) return w;
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(d_, w, &root, &parent, &kids, &count) != 0) {
      for (unsigned i = 0; found == 0 && i < count; i++) found = find(kids[i], pid);
      if (kids != nullptr) XFree(kids);
    }
    return found;
  }

  ::Display* d_;
  int event_ = 0;
  Window window_ = 0;
  Damage damage_ = 0;
  double area_ = 1, pixels_ = 0;
};

long long ticksOf(int pid) {
  std::string stat = testutil::read_text("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in brackets and may itself contain spaces or brackets, so fields are
  // counted from the last closing one. If the line cannot be parsed the result is 0.
  auto close = stat.rfind(')');
  long long utime = 0, stime = 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime) != 2) {
    return 0;
  }
  return utime + stime;
}

// cpu covers the process tree without the engine and own only the main process, so cpu minus own
// is the share of the web processes. Both are fractions: 0.03 is printed as 3%.
struct Sample {
  double cpu = 0;       // share of one core
  double own = 0;       // of which the program's own process: the window, the bridge and the pipeline
  double windows = 0;   // whole windows drawn again, per minute
  long visits = 0;      // visits head office received meanwhile
};

// Holds references to the display and head office, which must outlive it.
struct Setup {
  e2e::Display& display;
  testutil::Env env;
  std::string mark;  // tells this run's programs from any other
  std::string engine;
  testutil::sims::HeadOffice& ho;
  std::chrono::seconds span;
};

// Asks this run's programs to stop, gives them 60 s, then kills those still listed. The list is
// read again each time, so only processes still running are signalled. The next sample depends on
// this, as it accepts exactly one program.
void endPrograms(const Setup& s) {
  for (int p : e2e::pidsOf(kProgram, s.mark)) kill(p, SIGTERM);
  if (!testutil::eventually([&] { return e2e::pidsOf(kProgram, s.mark).empty(); }, 60s)) {
    for (int p : e2e::pidsOf(kProgram, s.mark)) kill(p, SIGKILL);
  }
}

Sample measure(const Setup& s, const std::optional<std::string>& page, long visit_seconds, const std::string& log) {
  testutil::Env env = s.env;
  env["CORVANE_SIM_VISIT_SECONDS"] = std::to_string(visit_seconds);
  // Preloaded for both kinds of page, so whatever the shim costs falls on the baseline and the
  // current page alike.
  env["LD_PRELOAD"] = kShim;
  env["CORVANE_BENCH_PAGE_DIR"] = page;
  Sample out;
  {
    // The session lives in its own block, so it is closed before endPrograms looks for processes
    // left over.
    e2e::Session view(s.display, kProgram, env, log);
    view.open();
    if (!view.waitText("Who just walked in", 60s)) fail("no Live view: " + view.text());
    if (!view.waitText("Watching 2 cameras", 90s)) fail("the engine is not watching both cameras: " + view.text());
    // The wait grows with the visit interval: 70 s at one visit per 5 s, 180 s at one per 60 s.
    if (!view.waitFor("document.querySelectorAll('.arrival').length > 0", std::chrono::seconds(2 * visit_seconds + 60))) {
      fail("no arrivals: " + view.text());
    }
    std::this_thread::sleep_for(5s);
    auto pids = e2e::pidsOf(kProgram, s.mark);
    // The window search and the CPU readings all start from pids[0], so a second program would
    // make it unclear what was measured.
    if (pids.size() != 1) fail("expected one corvane-desktop");
    Repaints repaints(s.display.name(), pids[0]);
    static const long hz = sysconf(_SC_CLK_TCK);
    // Head office keeps a running list, so the visits of this sample are the difference between
    // two counts.
    size_t visits = s.ho.call("GET", "/_sim/visits").size();
    auto before = e2e::usageOfTree(pids[0], s.engine);
    long long own = ticksOf(pids[0]);
    auto t0 = Clock::now();
    repaints.collect(t0 + s.span);
    auto after = e2e::usageOfTree(pids[0], s.engine);
    own = ticksOf(pids[0]) - own;
    // The real time elapsed is used and not the requested span, because the last poll and the
    // closing CPU readings take time of their own.
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Ticks over ticks per second give CPU seconds, and those over wall time give the share of one
    // core: 270 ticks at 100 per second over 90 s is 0.03. A tree busy on several cores can exceed
    // 1.
    out.cpu = static_cast<double>(after.ticks - before.ticks) / static_cast<double>(hz) / wall;
    out.own = static_cast<double>(own) / static_cast<double>(hz) / wall;
    out.windows = repaints.windows() / (wall / 60);
    out.visits = static_cast<long>(s.ho.call("GET", "/_sim/visits").size() - visits);
  }
  endPrograms(s);
  return out;
}

// Takes a copy because it sorts. With an even count it picks the upper of the two middle values,
// so 3 and 5 give 5, and no values give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  const auto span = std::chrono::seconds(number("CORVANE_BENCH_SECONDS", 90));
  const long rounds = number("CORVANE_BENCH_ROUNDS", 2);
  const char* base = std::getenv("CORVANE_BENCH_PAGE_BASELINE");
  const std::string baseline = base != nullptr ? base : "";
  const std::string engine = testutil::sims::python();

  testutil::TempDir work, home, state, runtime;
  std::optional<std::string> baselinePage;
  if (!baseline.empty()) {
    baselinePage = work.file("baseline-page");
    buildPage(baseline, work, *baselinePage);
    fmt::print("baseline: the page of {}\n", baseline);
  }
  // The XDG rules require the runtime directory to be accessible to its owner only.
  chmod(runtime.path().c_str(), 0700);
  chmod(state.path().c_str(), 0700);
  testutil::MosquittoBroker broker;
  testutil::sims::HeadOffice ho({"--mqtt-url", broker.url(), "--mqtt-subscribe"});
  ho.call("POST", "/_sim/reset", {{"seed", true}});
  // The same port goes into api_base and CORVANE_SIM_PORT; the program finds the simulated engine
  // only if the two agree.
  int engine_port = testutil::free_port();
  Json cfg = {{"engine_exe", engine},
              {"engine_args", {"-m", "corvane", "run"}},
              {"api_base", "http://127.0.0.1:" + std::to_string(engine_port)}};
  testutil::write_text(state.file("agent.json"), cfg.dump());
  std::filesystem::create_directories(state.file("data"));
  // Two cameras, to match the "Watching 2 cameras" text that measure waits for.
  testutil::write_text(state.file("data/cameras.json"),
                       R"([{"id": "door", "label": "Front door", "host": "192.168.1.64"},
                           {"id": "till", "label": "Till", "host": "192.168.1.65"}])");
  testutil::Env env = {{"HOME", home.path()},
                       {"XDG_RUNTIME_DIR", runtime.path()},
                       {"XDG_DATA_HOME", home.file("data")},
                       {"CORVANE_DATA_DIR", state.path()},
                       {"CORVANE_MACHINE_KEY", home.file("machine.key")},
                       {"CORVANE_CLOUD", ho.url()},
                       {"CORVANE_NO_TRAY", "1"},
                       {"CORVANE_TEST_AUTOMATION", "1"},
                       {"CORVANE_SIM_PORT", std::to_string(engine_port)},
                       {"PYTHONPATH", testutil::source_dir() + "/tools/engine-sim"}};
  e2e::Display display;
  // The mark contains this run's temporary data directory, which sets its processes apart from
  // those of another run.
  Setup setup{display, env, "CORVANE_DATA_DIR=" + state.path(), engine, ho, span};

  // The PC joins the shop and the manager signs in once; every sample starts signed in.
  {
    testutil::Env first = env;
    first["CORVANE_SIM_VISIT_SECONDS"] = "off";
    e2e::Session page(display, kProgram, first, home.file("driver-setup.log"));
    page.open();
    if (!page.waitText("Welcome to Corvane", 60s)) fail("no first-run screen: " + page.text());
    // Login starts only after Claim has succeeded. A failure in either reaches the same handler,
    // so r holds "ok" or the error's message.
    Json r = page.runAsync("corvaneApp.Claim('DEMO-SHOP-1').then(() => corvaneApp.Login('manager@example.com', 'corvane'))"
                           ".then(() => done('ok'), (e) => done(e.message));");
    if (r != "ok") fail("claim and sign-in: " + r.dump());
  }
  endPrograms(setup);

  struct Kind {
    std::string name;
    std::optional<std::string> page;
  };
  std::vector<Kind> kinds;
  // With a baseline the two pages take turns within each rate and round, so slow drift in the
  // machine's load falls on both.
  if (baselinePage) kinds.push_back({"baseline", baselinePage});
  kinds.push_back({"current", std::nullopt});
  std::map<std::pair<long, std::string>, std::vector<Sample>> samples;
  int n = 0;
  for (long round = 0; round < rounds; round++) {
    for (long rate : {5L, 60L}) {
      for (const auto& k : kinds) {
        Sample s = measure(setup, k.page, rate, home.file(fmt::format("driver-{}.log", ++n)));
        fmt::print("sample: {} page, one visit per {} s at each camera: {:.2f}% of one core ({:.2f}% the program, {:.2f}% "
                   "its web processes), {:.2f} windows drawn a minute, {} visits in {} s\n",
                   k.name, rate, s.cpu * 100, s.own * 100, (s.cpu - s.own) * 100, s.windows, s.visits, span.count());
        // Shows each sample at once even when the output goes to a file or pipe, which would
        // otherwise be buffered.
        std::fflush(stdout);
        samples[{rate, k.name}].push_back(s);
      }
    }
  }

  for (long rate : {5L, 60L}) {
    // Takes the median of one field over the samples of one kind at the current rate; `field` is a
    // function, so the same code serves all three figures.
    auto pick = [&](const std::string& kind, auto field) {
      std::vector<double> v;
      for (const auto& s : samples[{rate, kind}]) v.push_back(field(s));
      return median(v);
    };
    auto cpu = [](const Sample& s) { return s.cpu; };
    auto mine = [](const Sample& s) { return s.own; };
    auto win = [](const Sample& s) { return s.windows; };
    double now_cpu = pick("current", cpu), now_own = pick("current", mine), now_win = pick("current", win);
    // The goal is only printed beside the figure; missing it does not change the exit status.
    std::string goal = rate == 5 ? " (goal: at most 3%)" : "";
    // The web share is the difference of two medians, which may come from different samples.
    std::string split = fmt::format("{:.2f}% the program, {:.2f}% its web processes", now_own * 100, (now_cpu - now_own) * 100);
    if (!baselinePage) {
      fmt::print("figure: Live view open, two cameras at one visit per {} s each: {:.2f}% of one core{} ({}), "
                 "{:.2f} windows drawn a minute\n",
                 rate, now_cpu * 100, goal, split, now_win);
      continue;
    }
    // Ratios are current over baseline, so 2% against 4% prints 0.50x and below 1 means the
    // current page costs less. If the baseline drew nothing, the drawing ratio is printed as 0 to
    // avoid dividing by zero.
    double was_cpu = pick("baseline", cpu), was_own = pick("baseline", mine), was_win = pick("baseline", win);
    fmt::print("figure: Live view open, two cameras at one visit per {} s each: {:.2f}% of one core{} ({}) against "
               "{:.2f}% with the page of {} ({:.2f}% the program): {:.2f}x; {:.2f} windows drawn a minute against {:.2f}: "
               "{:.2f}x\n",
               rate, now_cpu * 100, goal, split, was_cpu * 100, baseline, was_own * 100, now_cpu / was_cpu, now_win,
               was_win, was_win > 0 ? now_win / was_win : 0.0);
  }
  return 0;
}
