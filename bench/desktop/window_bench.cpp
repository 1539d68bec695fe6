// The release corvane-desktop under an X server of its own, driven through WebKitWebDriver:
// launch to first paint, a second launch raising the hidden window, and the resident memory of
// the program with its web processes, with compositing off (as the program ships) and on,
// alternated run by run.

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

// Last: Xlib defines macros (None, Success, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using json::Json;
using Clock = std::chrono::steady_clock;

// Starts one X server, then plays the same scenario for each round and each compositing mode:
// launch through the driver, wait for the paint, read memory, take a picture, hide the window,
// launch a second copy. Each pass fills one record, and the figures printed at the end are medians
// over those records. The steps depend on their order, since memory and picture need the window
// showing and the second launch needs it hidden. A step that fails ends the whole program, so
// figures appear after complete runs.
const std::string kProgram = CORVANE_DESKTOP_PROGRAM;
const std::string kShim = CORVANE_ACCELERATION_SHIM;
const net::HttpClient http(net::ClientOptions{.timeout = 60s});

// Errors go to stderr and leave stdout to the figures; the exit status is 1.
[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "window_bench: {}\n", why);
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Compares the whole first argument with exe, so web processes started from another executable are
// not in the result.
std::vector<int> pidsOf(const std::string& exe) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmd = testutil::read_text((e.path() / "cmdline").string());
    // The kernel separates arguments in cmdline with NUL bytes; the part before the first one is
    // the program as it was launched.
    if (cmd.substr(0, cmd.find('\0')) == exe) out.push_back(std::stoi(name));
  }
  return out;
}

// The first match in the text counts, and the key carries its own colon. "VmRSS:   2048 kB" gives
// 2048; a missing field gives 0, so a process without it adds nothing to a sum.
long statusField(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  return at == std::string::npos ? 0 : std::stol(text.substr(at + key.size()));
}

// Resident and proportional memory of `root` and every process below it, in KiB.
std::pair<long, long> memoryOf(int root) {
  // Parents are collected for all processes first, because a web process may hang below a helper
  // and not directly below root.
  std::map<int, int> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    parent[std::stoi(name)] = static_cast<int>(statusField(testutil::read_text((e.path() / "status").string()), "PPid:"));
  }
  long rss = 0, pss = 0;
  for (const auto& [pid, pp] : parent) {
    // Climbs until it meets root, process 1 or an unknown parent. With root 100, 120 under 100 and
    // 130 under 120, the climb from 130 goes 120, 100 and counts; root itself matches at once.
    int p = pid;
    while (p > 1 && p != root) p = parent.contains(p) ? parent[p] : 0;
    if (p != root) continue;
    std::string dir = "/proc/" + std::to_string(pid);
    rss += statusField(testutil::read_text(dir + "/status"), "VmRSS:");
    // RSS counts a shared page in full for each process, while Pss divides it among its users, so
    // the two sums differ by the shared memory.
    pss += statusField(testutil::read_text(dir + "/smaps_rollup"), "Pss:");
  }
  return {rss, pss};
}

// When process `pid` started, in milliseconds of the real-time clock.
double startedAt(int pid) {
  std::string stat = testutil::read_text("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or parentheses, so parsing
  // starts after the last one, at field 3.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // The empty body is intended: reading stops with field 22 in hand, the start time in clock ticks
  // since boot.
  for (int i = 3; i <= 22 && in >> field; i++) {
  }
  double ticks = std::stod(field);
  double uptime = std::stod(testutil::read_text("/proc/uptime"));
  double now = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Now minus uptime is the moment of boot. With 1000 s of uptime and 99000 ticks at 100 per
  // second, the process started 990 s after boot, which is 10 s ago.
  return now - uptime * 1000 + ticks * 1000 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Owns the Xvfb process and one connection to it. The destructor closes the connection in its
// body, before the member holding the server process is destroyed.
class XServer {
 public:
  // With -displayfd the server picks a free display number itself and writes it to stdout, so no
  // fixed number can clash with a running display.
  explicit XServer(const testutil::TempDir& dir)
      : x_({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, testutil::Env{},
           dir.file("xvfb.log")) {
    testutil::eventually([&] {
      std::istringstream out(x_.output());
      for (std::string line; std::getline(out, line);) {
        // Other output may be mixed in, so just a line made of digits is taken: "99" becomes
        // ":99".
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) name_ = ":" + line;
      }
      return !name_.empty();
    }, 20s);
    if (name_.empty()) fail("Xvfb did not start: " + x_.output());
    d_ = XOpenDisplay(name_.c_str());
    if (d_ == nullptr) fail("cannot open " + name_);
  }
  ~XServer() { XCloseDisplay(d_); }
  const std::string& name() const { return name_; }

  // Returns 0 while no window matches, which lets callers poll it.
  Window find(int pid) { return walk(DefaultRootWindow(d_), pid); }
  bool viewable(Window w) {
    // IsViewable requires the window and all its ancestors to be mapped, so a hidden window fails
    // this test although it still exists.
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) != 0 && a.map_state == IsViewable;
  }
  // The window's pixels as a binary PPM.
  std::string picture(Window w) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d_, w, &a) == 0) return "";
    // XGetImage needs a viewable window, so this has to be called before the window is closed.
    XImage* img = XGetImage(d_, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (img == nullptr) return "";
    std::string out = fmt::format("P6\n{} {}\n255\n", a.width, a.height);
    for (int y = 0; y < a.height; y++) {
      for (int x = 0; x < a.width; x++) {
        // On this 24-bit screen red sits in the high byte: 0x123456 is written as 0x12, 0x34,
        // 0x56.
        unsigned long px = XGetPixel(img, x, y);
        out.push_back(static_cast<char>((px >> 16) & 0xff));
        out.push_back(static_cast<char>((px >> 8) & 0xff));
        out.push_back(static_cast<char>(px & 0xff));
      }
    }
    XDestroyImage(img);
    return out;
  }
  void close(Window w) {
    // This is the message a window manager sends for the close button. It asks the program to
    // close and leaves the decision to it, which is what allows the window to hide and keep its
    // id.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    XSendEvent(d_, w, False, NoEventMask, &e);
    // Nothing else here waits for a reply, so the flush is what pushes the message out at once.
    XFlush(d_);
  }

 private:
  Window walk(Window w, int pid) {
    char* name = nullptr;
    // Title and process id must both match, since a process may own further windows that are not
    // its main one.
    bool titled = XFetchName(d_, w, &name) != 0 && name != nullptr && std::string_view(name) == "Corvane";
    if (name != nullptr) XFree(name);
    if (titled && pidOf(w) == pid) return w;
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d_, w, &root, &parent, &kids, &n) != 0) {
      // Depth first, and the loop ends at the first hit; the list of children is still freed
      // afterwards.
      for (unsigned i = 0; found == 0 && i < n; i++) found = walk(kids[i], pid);
      if (kids != nullptr) XFree(kids);
    }
    return found;
  }
  int pidOf(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // No process has the id -1, so a window without the property cannot match.
    int pid = -1;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                           &after, &data) == Success &&
        data != nullptr && n == 1) {
      // Xlib hands out 32-bit properties as an array of long, even where long has 64 bits, so the
      // value is read at that width.
      pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return pid;
  }

  testutil::Child x_;
  std::string name_;
  ::Display* d_ = nullptr;
};

// Times are in milliseconds. One record describes one pass in one mode.
struct Run {
  double launchToPaint = 0;    // process start to the page's first contentful paint
  double sessionToPaint = 0;   // the driver's session request to a frame of the loaded page
  double secondExit = 0;       // second copy started to ended
  double secondRaised = 0;     // second copy started to the hidden window shown again
  long rssKiB = 0, pssKiB = 0;
  bool paintEntry = false;     // the page reported its first contentful paint (else: its first frame)
  std::string screenshot;      // PPM
};

// Each pass gets new home, state and runtime directories, so no saved state or cache from an
// earlier pass shortens a launch.
Run once(XServer& x, bool compositing) {
  testutil::TempDir home, state, runtime;
  // The runtime directory has to be accessible to its owner alone, as the XDG rules demand.
  chmod(runtime.path().c_str(), 0700);
  // The API address is a loopback port on which this benchmark starts nothing, so no outside
  // service influences the timing.
  testutil::write_text(state.file("agent.json"), R"({"api_base": "http://127.0.0.1:1"})");
  // The driver hands this environment down to the program it launches, and the second copy gets
  // the same one, so both copies see the same directories and display.
  testutil::Env env = {{"HOME", home.path()},
                       {"DISPLAY", x.name()},
                       {"XDG_RUNTIME_DIR", runtime.path()},
                       {"XDG_DATA_HOME", home.file("data")},
                       {"CORVANE_DATA_DIR", state.path()},
                       {"CORVANE_MACHINE_KEY", home.file("machine.key")},
                       {"CORVANE_CLOUD", "http://127.0.0.1:1"},
                       {"CORVANE_NO_TRAY", "1"},
                       {"CORVANE_TEST_AUTOMATION", "1"},
                       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  if (compositing) {
    // The dynamic loader puts the preloaded library ahead of WebKit's, so its policy function is
    // the one the program reaches.
    env["LD_PRELOAD"] = kShim;
    env["CORVANE_BENCH_ACCELERATION"] = "1";  // always
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "0";
  }
  int port = testutil::free_port();
  testutil::Child driver({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)}, env, home.file("driver.log"));
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Having an answer at all counts as ready; its content is not examined.
  if (!testutil::eventually([&] { return http.send(Context::background(), {.url = base + "/status"}).has_value(); }, 30s)) {
    fail("WebKitWebDriver did not start: " + driver.output());
  }
  // WebDriver expects a JSON object with each POST, so a missing body becomes "{}" there and stays
  // empty for other methods.
  auto call = [&](const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto r = http.send(Context::background(), {.method = method,
                                                .url = base + path,
                                                .headers = {{"Content-Type", "application/json"}},
                                                .body = body.is_null() ? (method == "POST" ? "{}" : "") : body.dump()},
                       64 << 20);
    // Just a failed transfer ends the program here; an error reported by the driver comes back as
    // JSON for the caller to judge.
    if (!r) fail(r.error().text());
    return Json::parse(r->body);
  };

  Run run;
  // Taken before the session request, because the driver launches the program while handling it.
  auto t0 = Clock::now();
  Json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", kProgram}, {"args", Json::array()}}}}}}}};
  Json opened = call("POST", "/session", caps);
  if (!opened["value"].contains("sessionId")) fail("no session: " + opened.dump() + driver.output());
  std::string session = opened["value"]["sessionId"];
  // The async endpoint appends its completion callback to the arguments; as none are passed,
  // scripts find it at arguments[0].
  auto script = [&](const std::string& js) {
    return call("POST", "/session/" + session + "/execute/async", {{"script", js}, {"args", Json::array()}})["value"];
  };
  Json paint;
  bool loaded = testutil::eventually([&] {
    // Answering from an animation frame proves that the page is producing frames, not merely that
    // its document was parsed.
    paint = script(
        "const done = arguments[0]; requestAnimationFrame(() => { const p = performance.getEntriesByType('paint')"
        ".find(e => e.name === 'first-contentful-paint'); done({state: document.readyState, origin: performance.timeOrigin, "
        "fcp: p ? p.startTime : null, now: performance.now()}); });");
    return paint.is_object() && paint.value("state", "") == "complete";
  }, 30s);
  run.sessionToPaint = ms(Clock::now() - t0);
  // The page draws its first words once its first calls have answered, which may be after the
  // document is complete: wait for that paint a little longer.
  if (loaded && !paint["fcp"].is_number()) {
    // The page records the paint time itself, so asking late does not lengthen the result.
    testutil::eventually([&] {
      Json later = script(
          "arguments[0]((performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint') || {})"
          ".startTime ?? null);");
      if (later.is_number()) paint["fcp"] = later;
      return later.is_number();
    }, 10s);
  }
  if (!loaded) fail("the page did not load: " + paint.dump());
  auto pids = pidsOf(kProgram);
  // A leftover copy would make it unclear which process the start time and memory belong to.
  if (pids.size() != 1) fail("expected one corvane-desktop");
  int pid = pids[0];
  run.paintEntry = paint["fcp"].is_number();
  double painted = paint["fcp"].is_number() ? paint["fcp"].get<double>() : paint["now"].get<double>();
  // Origin and process start are both on the real-time clock. An origin of 10400, a paint at 250
  // and a start at 10000 give 650 ms.
  run.launchToPaint = paint["origin"].get<double>() + painted - startedAt(pid);

  // Settled: the page has polled its operations a few times.
  std::this_thread::sleep_for(4s);
  std::tie(run.rssKiB, run.pssKiB) = memoryOf(pid);
  // Hidden with the close button, then a second launch brings it back.
  Window w = 0;
  // The id found here is kept in w, and the later waits watch that same window instead of
  // searching again.
  if (!testutil::eventually([&] { return (w = x.find(pid)) != 0 && x.viewable(w); })) fail("no window");
  run.screenshot = x.picture(w);
  x.close(w);
  if (!testutil::eventually([&] { return !x.viewable(w); })) fail("the window did not hide");
  auto t1 = Clock::now();
  testutil::Child second({kProgram}, env, home.file("second.log"));
  bool raised = testutil::eventually([&] { return x.viewable(w); }, 10s);
  run.secondRaised = ms(Clock::now() - t1);
  // The exit status is checked before raised, so a second copy that failed is reported with its
  // own output.
  if (second.wait(10s) != 0) fail("the second launch failed: " + second.output());
  run.secondExit = ms(Clock::now() - t1);
  if (!raised) fail("the second launch did not raise the window");

  call("DELETE", "/session/" + session);
  // Whatever survives the end of the session is killed, because the next pass expects to find
  // exactly one copy.
  for (int p : pidsOf(kProgram)) kill(p, SIGKILL);
  return run;
}

// Takes its own copy to sort and needs at least one value. An even count gives the upper middle:
// 10, 20, 30, 40 yields 30.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so median has a value to work on.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  testutil::TempDir dir;
  XServer x(dir);
  std::map<bool, std::vector<Run>> runs;
  for (int i = 0; i < rounds; i++) {
    // Running both modes within each round spreads slow changes in machine load over both.
    for (bool compositing : {false, true}) runs[compositing].push_back(once(x, compositing));
  }
  std::string out = std::filesystem::path(std::filesystem::read_symlink("/proc/self/exe")).parent_path();
  for (bool compositing : {false, true}) {
    const auto& r = runs[compositing];
    // Each figure gets its own median, so figures on one line may stem from different passes.
    auto pick = [&](auto field) {
      std::vector<double> v;
      for (const auto& one : r) v.push_back(static_cast<double>(field(one)));
      return median(v);
    };
    std::string mode = compositing ? "compositing on" : "compositing off (as shipped)";
    bool entries = std::all_of(r.begin(), r.end(), [](const Run& o) { return o.paintEntry; });
    if (!entries) fmt::print("{}: the page gave no paint entry; its first frame stands in for it\n", mode);
    fmt::print("figure: {}: launch to first paint {:.0f} ms (goal < 1500 ms; {:.2f}x the goal), {:.0f} ms from the "
               "driver's session request\n",
               mode, pick([](const Run& o) { return o.launchToPaint; }), pick([](const Run& o) { return o.launchToPaint; }) / 1500,
               pick([](const Run& o) { return o.sessionToPaint; }));
    fmt::print("figure: {}: second launch raising the window {:.0f} ms (goal < 300 ms; {:.2f}x the goal), second copy "
               "ended after {:.0f} ms\n",
               mode, pick([](const Run& o) { return o.secondRaised; }), pick([](const Run& o) { return o.secondRaised; }) / 300,
               pick([](const Run& o) { return o.secondExit; }));
    // KiB divided by 1024: 409600 becomes 400, the size of the goal.
    double rss = pick([](const Run& o) { return o.rssKiB; }) / 1024, pss = pick([](const Run& o) { return o.pssKiB; }) / 1024;
    fmt::print("figure: {}: resident memory with web processes {:.0f} MB RSS (goal <= 400 MB; {:.2f}x the goal), {:.0f} MB "
               "proportional\n",
               mode, rss, rss / 400, pss);
    // The last pass of the mode supplies the picture, and a file from an earlier benchmark run is
    // overwritten.
    if (!r.back().screenshot.empty()) {
      std::string file = out + (compositing ? "/window_bench_compositing_on.ppm" : "/window_bench_compositing_off.ppm");
      std::ofstream(file, std::ios::binary) << r.back().screenshot;
      fmt::print("screenshot: {}\n", file);
    }
  }
  const std::string& off = runs[false].back().screenshot;
  const std::string& on = runs[true].back().screenshot;
  // Positions are compared one to one, which needs two pictures of equal length.
  if (!off.empty() && off.size() == on.size()) {
    size_t differ = 0;
    for (size_t i = 0; i + 2 < off.size(); i += 3) differ += off.compare(i, 3, on, i, 3) != 0;
    fmt::print("figure: pixels that differ between the two modes: {} of {} ({:.3f}%)\n", differ, off.size() / 3,
               100.0 * static_cast<double>(differ) / static_cast<double>(off.size() / 3));
  }
}
