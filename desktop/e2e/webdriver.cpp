/*
 * Drives a desktop program for end-to-end tests from two sides: WebDriver HTTP calls reach the
 * page it shows, and Xlib reaches its windows on a private Xvfb screen. A Display has to exist
 * first, because a Session puts its name in the environment of WebKitWebDriver, which starts the
 * program. Session::open then stores the session id that the later page calls build their URLs
 * from; scripts go through run or runAsync, which put the JavaScript finders in front of them.
 * Waits poll and give false or an empty result at their limit, while failed HTTP calls throw. Two
 * free functions read /proc instead and need no session.
 */
#include "desktop/e2e/webdriver.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::e2e {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// WebDriver's fixed key for an element reference: a DOM element returned by a script arrives as an
// object with its id under this key, and passing the same object back as an argument gives the
// script the element again.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Finding things the way a person reads the page: visible elements, by their words.
constexpr const char* kFinders = R"JS(
const norm = (s) => (s || '').replace(/\s+/g, ' ').trim();
const shown = (el) => !!(el && (el.offsetWidth || el.offsetHeight || el.getClientRects().length));
const scope = (w) => (w ? document.querySelector(w) : document.body);
const named = (el) => norm(el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent);
const labelText = (label) => {
  const copy = label.cloneNode(true);
  copy.querySelectorAll('input, select, textarea').forEach((c) => c.remove());
  return norm(copy.textContent);
};
const findButton = (name, within) => {
  const root = scope(within);
  if (!root) return null;
  const all = [...root.querySelectorAll('button, a, [role="button"], [role="tab"]')].filter(shown);
  return all.find((b) => named(b) === name) || all.find((b) => norm(b.textContent).startsWith(name)) || null;
};
const findField = (name, within) => {
  const root = scope(within);
  if (!root) return null;
  for (const l of root.querySelectorAll('label')) {
    if (shown(l) && labelText(l) === name && l.control) return l.control;
  }
  return [...root.querySelectorAll('input, select, textarea')].find((c) => shown(c) &&
      (c.getAttribute('aria-label') === name || c.getAttribute('placeholder') === name)) || null;
};
)JS";

std::string artefactsDir() { return testutil::build_dir() + "/artefacts"; }

// X errors (a window that went away between two calls) must not end the test process.
int ignoreXErrors(::Display*, XErrorEvent*) { return 0; }

// One connection to the X server, closed with the object. Display's methods open a fresh one for
// each call, so no X state is carried between them.
struct X {
  ::Display* dpy;
  explicit X(const std::string& name) : dpy(XOpenDisplay(name.c_str())) {
    // Throwing here means the destructor never runs, so XCloseDisplay is not called on null.
    if (dpy == nullptr) throw std::runtime_error("cannot open display " + name);
    // Xlib keeps a single error handler for the whole process, so it stays in force after this
    // connection closes.
    XSetErrorHandler(ignoreXErrors);
  }
  ~X() { XCloseDisplay(dpy); }
  X(const X&) = delete;
  X& operator=(const X&) = delete;

  std::string title(Window w) const {
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    // The length counts 32-bit units, so 1024 reads at most 4096 bytes of title. A window without
    // this property leaves data null and falls through to the older WM_NAME below.
    if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
        data != nullptr) {
      out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
      return out;
    }
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name != nullptr) {
      out = name;
      XFree(name);
    }
    return out;
  }

  // The top-level window with this title (no window manager here, so it is a child of the root).
  Window find(std::string_view want) const {
    Window root = DefaultRootWindow(dpy), parent = 0, *kids = nullptr;
    unsigned n = 0;
    // A failed query gives 0, the same answer as no matching window.
    if (!XQueryTree(dpy, root, &root, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && found == 0; ++i) {
      // The match is exact, and children come in stacking order from the bottom, so of two windows
      // with one title the lower is taken.
      if (title(kids[i]) == want) found = kids[i];
    }
    if (kids != nullptr) XFree(kids);
    return found;
  }

  // Takes the 0 that find gives for a missing window and answers false. IsViewable needs the
  // window and its ancestors to be mapped, so a hidden window exists but is not viewable.
  bool viewable(Window w) const {
    XWindowAttributes a{};
    return w != 0 && XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
  }
};

// Expects rgb to hold w * h * 3 bytes, rows from the top with no padding. An existing file at the
// path is overwritten.
void writePng(const std::string& path, int w, int h, const std::vector<unsigned char>& rgb) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point, where setjmp then returns non-zero; the
  // branch frees the encoder and the file before turning the error into an exception.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    throw std::runtime_error("cannot encode " + path);
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// Counts the zero bits below a colour mask: 0xff0000 gives 16 and 0xff gives 0. The test for a
// zero mask keeps the loop from running forever.
int maskShift(unsigned long mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

}  // namespace

Display::Display(int width, int height) {
  // -displayfd: the server takes the first free display number and writes it once it listens.
  xvfb_ = std::make_unique<testutil::Child>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                               std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
      testutil::Env{}, dir_.file("xvfb.log"));
  std::string number;
  bool ok = testutil::eventually(
      [&] {
        std::string out = xvfb_->output();
        size_t start = 0;
        while (start < out.size()) {
          size_t end = out.find('\n', start);
          // A line still without its newline may be half a number, such as the 1 of 12, so it is
          // left for the next poll.
          if (end == std::string::npos) break;
          std::string line = out.substr(start, end - start);
          // Only a line made up wholly of digits counts as the display number; anything else in
          // the output is passed over.
          if (!line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            number = line;
            return true;
          }
          start = end + 1;
        }
        return false;
      },
      30s);
  if (!ok) throw std::runtime_error("Xvfb did not start: " + xvfb_->output());
  name_ = ":" + number;
}

Display::~Display() = default;

bool Display::windowExists(std::string_view title) const {
  X x(name_);
  return x.find(title) != 0;
}

bool Display::windowShown(std::string_view title) const {
  X x(name_);
  return x.viewable(x.find(title));
}

// Asks the window to close as a window manager would, so the program can run its own close
// handling. It returns once the request is sent, without waiting for the window to go.
void Display::closeWindow(std::string_view title) const {
  X x(name_);
  Window w = x.find(title);
  if (w == 0) throw std::runtime_error("no window titled " + std::string(title));
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(x.dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x.dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(x.dpy, w, False, NoEventMask, &ev);
  // Waits until the server has handled the request, before the connection closes on return.
  XSync(x.dpy, False);
}

// Saves the titled window, or the whole screen when that window is missing or hidden, as
// artefacts/test/name.png under the build directory, and returns the path.
std::string Display::screenshot(const std::string& test, const std::string& name, std::string_view title) const {
  X x(name_);
  Window w = x.find(title);
  if (!x.viewable(w)) w = DefaultRootWindow(x.dpy);
  XWindowAttributes a{};
  XGetWindowAttributes(x.dpy, w, &a);
  XImage* img = XGetImage(x.dpy, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (img == nullptr) throw std::runtime_error("cannot read the screen of " + name_);
  // Channel positions come from the image's own masks. With masks 0xff0000, 0xff00 and 0xff, pixel
  // 0x336699 splits into 0x33, 0x66 and 0x99.
  int rs = maskShift(img->red_mask), gs = maskShift(img->green_mask), bs = maskShift(img->blue_mask);
  std::vector<unsigned char> rgb(static_cast<size_t>(a.width) * static_cast<size_t>(a.height) * 3);
  size_t i = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int px = 0; px < a.width; ++px) {
      unsigned long p = XGetPixel(img, px, y);
      rgb[i++] = static_cast<unsigned char>((p & img->red_mask) >> rs);
      rgb[i++] = static_cast<unsigned char>((p & img->green_mask) >> gs);
      rgb[i++] = static_cast<unsigned char>((p & img->blue_mask) >> bs);
    }
  }
  XDestroyImage(img);
  std::string dir = artefactsDir() + "/" + test;
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + name + ".png";
  writePng(path, a.width, a.height, rgb);
  std::cerr << "artefact: " << path << "\n";
  return path;
}

// Starts only the driver; the program itself starts in open. The environment is taken by value, so
// the changes below do not reach the caller's copy.
Session::Session(const Display& display, const std::string& program, testutil::Env env, const std::string& log)
    : program_(program), log_(log), http_(net::ClientOptions{.timeout = 60s}) {
  env["DISPLAY"] = display.name();
  env["WAYLAND_DISPLAY"] = std::nullopt;
  int port = testutil::free_port();
  driver_ = std::make_unique<testutil::Child>(
      std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)}, env, log);
  base_ = "http://127.0.0.1:" + std::to_string(port);
  // Any HTTP answer, whatever its status, shows that the driver is listening.
  if (!testutil::eventually([&] { return http_.send(Context::background(), {.url = base_ + "/status"}).has_value(); }, 30s)) {
    throw std::runtime_error("WebKitWebDriver did not start: " + driver_->output());
  }
}

Session::~Session() {
  // Members are destroyed after this body, so the driver is still there to take the request. An
  // empty id means open never got a session and there is nothing to end.
  if (!id_.empty()) (void)http_.send(Context::background(), {.method = "DELETE", .url = base_ + "/session/" + id_});
}

std::string Session::driverLog() const { return driver_->output(); }

// Sends one request and returns the parsed reply. A POST without a body still sends {}, since
// WebDriver expects a JSON object there.
Json Session::call(const std::string& method, const std::string& path, const Json& body) {
  auto r = http_.send(Context::background(),
                      {.method = method,
                       .url = base_ + path,
                       .headers = {{"Content-Type", "application/json"}},
                       .body = body.is_null() ? (method == "POST" ? "{}" : "") : body.dump()},
                      64 << 20);
  if (!r) throw std::runtime_error(method + " " + path + ": " + r.error().text());
  // A script that throws in the page also comes back as an error status, so it surfaces here as an
  // exception and ends a wait at once instead of being retried.
  if (r->status >= 400) throw std::runtime_error(method + " " + path + ": " + std::to_string(r->status) + " " + r->body);
  return Json::parse(r->body);
}

// Must succeed before any page call, as value puts id_ into each path. The time returned covers
// creating the session, program start included.
std::chrono::milliseconds Session::open() {
  auto started = Clock::now();
  Json caps = {{"capabilities",
                {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program_}, {"args", Json::array()}}}}}}}};
  Json r = call("POST", "/session", caps);
  if (!r.at("value").contains("sessionId")) throw std::runtime_error("no session: " + r.dump() + "\n" + driverLog());
  id_ = r["value"]["sessionId"];
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
}

Json Session::value(const std::string& method, const std::string& path, const Json& body) {
  Json r = call(method, "/session/" + id_ + path, body);
  return r.contains("value") ? r["value"] : Json();
}

// The script runs as a function body, so it needs its own return to give a value, and the finder
// constants can be declared afresh on each call without clashing.
Json Session::run(const std::string& body, const Json& args) {
  return value("POST", "/execute/sync", {{"script", std::string(kFinders) + body}, {"args", args}});
}

// WebDriver appends a callback as the last argument, named done here. The body has to call it with
// the result, or the call lasts until the driver's script timeout.
Json Session::runAsync(const std::string& body, const Json& args) {
  return value("POST", "/execute/async",
               {{"script", std::string(kFinders) + "const done = arguments[arguments.length - 1];\n" + body}, {"args", args}});
}

// Tests before looking at the clock, so even a zero limit gets one try. The expression is wrapped
// in brackets so that !! applies to all of it, as in a || b.
bool Session::waitFor(const std::string& expression, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (true) {
    if (run("return !!(" + expression + ");").get<bool>()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Text and scope travel as arguments, so quotes in them need no escaping. Runs of white space
// count as one space on both sides, textContent includes hidden text, and a scope that matches
// nothing yet just keeps the wait going.
bool Session::waitText(const std::string& text, std::chrono::milliseconds limit, const std::string& within) {
  Json args = Json::array({text, within});
  auto until = Clock::now() + limit;
  while (true) {
    if (run("const r = scope(arguments[1]); return !!r && norm(r.textContent).includes(norm(arguments[0]));", args)
            .get<bool>()) {
      return true;
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::string Session::text(const std::string& within) {
  Json v = run("const r = scope(arguments[0]); return r ? norm(r.textContent) : '';", Json::array({within}));
  return v.is_string() ? v.get<std::string>() : "";
}

// Repeats a script that returns a DOM element or null until it gives an element. At the limit it
// returns an empty Element, which click, type and clear refuse by throwing.
Element Session::find(const std::string& script, const Json& args, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (true) {
    Json v = run(script, args);
    if (v.is_object() && v.contains(kElementKey)) return Element{v[kElementKey].get<std::string>()};
    if (Clock::now() >= until) return {};
    std::this_thread::sleep_for(50ms);
  }
}

// An exact name wins over a prefix: "Save" picks a button named Save even after one reading "Save
// as", and takes "Save as" only when no exact match is shown.
Element Session::button(const std::string& name, const std::string& within, std::chrono::milliseconds limit) {
  return find("return findButton(arguments[0], arguments[1]);", Json::array({name, within}), limit);
}

// Tries label text first, with the text of nested controls such as select options left out, then
// an exact aria-label or placeholder.
Element Session::field(const std::string& label, const std::string& within, std::chrono::milliseconds limit) {
  return find("return findField(arguments[0], arguments[1]);", Json::array({label, within}), limit);
}

// Looks only at the first match in the document; while that one is hidden, a visible later match
// is not taken.
Element Session::css(const std::string& selector, std::chrono::milliseconds limit) {
  return find("const e = document.querySelector(arguments[0]); return shown(e) ? e : null;", Json::array({selector}), limit);
}

void Session::click(const Element& e) {
  if (!e) throw std::runtime_error("click: no such element");
  (void)value("POST", "/element/" + e.id + "/click");
}

void Session::type(const Element& e, const std::string& text) {
  if (!e) throw std::runtime_error("type: no such element");
  (void)value("POST", "/element/" + e.id + "/value", {{"text", text}});
}

// In WebDriver's key codes E009 holds Control down, E000 releases it and E003 is Backspace, so the
// keys are Ctrl+A and then Backspace.
void Session::clear(const Element& e) {
  if (!e) throw std::runtime_error("clear: no such element");
  // As a person does it (select all, delete), so the page hears the change as input.
  (void)value("POST", "/element/" + e.id + "/value", {{"text", "\uE009a\uE000\uE003"}});
}

bool Session::enabled(const Element& e) { return value("GET", "/element/" + e.id + "/enabled").get<bool>(); }

bool Session::focused(const Element& e) {
  return run("return arguments[0] === document.activeElement;", Json::array({Json{{kElementKey, e.id}}})).get<bool>();
}

// Lists processes whose first command-line word is exactly exe and, when env is not empty, whose
// environment holds that NAME=value entry.
std::vector<int> pidsOf(const std::string& exe, const std::string& env) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmd = testutil::read_text((e.path() / "cmdline").string());
    if (cmd.substr(0, cmd.find('\0')) != exe) continue;
    if (!env.empty()) {
      // Entries in environ end with a NUL. The one added in front lets the first entry match too,
      // and the NULs on both sides of the search keep /tmp/a from matching /tmp/ab.
      std::string vars = '\0' + testutil::read_text((e.path() / "environ").string());
      if (!vars.contains('\0' + env + '\0')) continue;
    }
    out.push_back(std::stoi(name));
  }
  return out;
}

// Adds up CPU ticks and resident memory for pid and its descendants. Parent links are gathered
// once at the start, so a process born during the walk is not counted.
Usage usageOfTree(int pid, const std::string& skip) {
  // Parent of every process, then the tree below `pid`.
  std::map<int, std::vector<int>> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = testutil::read_text((e.path() / "stat").string());
    // The name in brackets may itself hold spaces or brackets, so parsing starts after the last
    // one: "412 (Web Content) S 398" leaves "S 398", state and parent.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2) children[ppid].push_back(std::stoi(name));
  }
  Usage u;
  std::vector<int> todo{pid};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    std::string dir = "/proc/" + std::to_string(p);
    // A skipped process takes its whole subtree with it, because its children are never queued.
    // The root is counted even if its command matches.
    if (!skip.empty() && p != pid) {
      std::string cmd = testutil::read_text(dir + "/cmdline");
      if (cmd.substr(0, cmd.find('\0')) == skip) continue;
    }
    std::string stat = testutil::read_text(dir + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Fields after the name: state(3) ... utime(14) stime(15).
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Counting starts at 3 because the id and name are already cut off, which keeps the index
    // equal to the field number in /proc stat.
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    u.ticks += utime + stime;
    std::string status = testutil::read_text(dir + "/status");
    // VmRSS is in kB and includes shared pages, so memory shared by two processes is counted in
    // both. A process without the line adds nothing.
    if (auto at = status.find("VmRSS:"); at != std::string::npos) u.rss_kb += std::stol(status.substr(at + 6));
    ++u.processes;
    for (int c : children[p]) todo.push_back(c);
  }
  return u;
}


// Reads the clipboard by asking its owner to convert it to UTF-8. An empty result can mean an
// empty clipboard, a refusal or no answer within the limit.
std::string Display::clipboardText(std::chrono::milliseconds limit) const {
  X x(name_);
  // The window is never mapped; it only gives the owner a place to put the text and the server a
  // target for the reply.
  Window w = XCreateSimpleWindow(x.dpy, DefaultRootWindow(x.dpy), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(x.dpy, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(x.dpy, "UTF8_STRING", False);
  Atom into = XInternAtom(x.dpy, "CORVANE_TEST_CLIPBOARD", False);
  XConvertSelection(x.dpy, clipboard, utf8, into, w, CurrentTime);
  XFlush(x.dpy);
  std::string out;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    XEvent ev;
    if (!XCheckTypedWindowEvent(x.dpy, w, SelectionNotify, &ev)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // None means there is no owner or it cannot supply UTF-8, so the wait ends at once with an
    // empty string.
    if (ev.xselection.property != None) {
      Atom type = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x.dpy, w, into, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
          data != nullptr) {
        out.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
      }
    }
    break;
  }
  XDestroyWindow(x.dpy, w);
  return out;
}

}  // namespace corvane::e2e
