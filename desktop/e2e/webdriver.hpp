#pragma once
// Test-only: the real corvane-desktop on a private X display, driven through WebKitWebDriver
// the way a person uses it (clicks and typing), with pictures of the screen as test artefacts.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "agent/pkg/core/json.hpp"
#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/testutil/sims.hpp"

namespace corvane::e2e {

using json::Json;

// An Xvfb server on a display number it picked itself (-displayfd), so tests running side by
// side never share one. Stopped with the object.
class Display {
 public:
  explicit Display(int width = 1600, int height = 1000);
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }

  // The top-level window titled `title`: whether it exists, and whether it is shown.
  bool windowExists(std::string_view title) const;
  bool windowShown(std::string_view title) const;
  // Asks the window to close the way a window manager's close button does (WM_DELETE_WINDOW).
  void closeWindow(std::string_view title) const;

  // The text on the clipboard (the CLIPBOARD selection), or empty text when there is none
  // within `limit`.
  std::string clipboardText(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // Writes a PNG of the window titled `title` (the whole screen when there is none shown) to
  // <build dir>/artefacts/<test>/<name>.png, prints the path and returns it.
  std::string screenshot(const std::string& test, const std::string& name, std::string_view title = "Corvane") const;

 private:
  testutil::TempDir dir_;
  std::unique_ptr<testutil::Child> xvfb_;
  std::string name_;
};

// A reference to an element of the page, as the driver names it.
struct Element {
  std::string id;
  explicit operator bool() const { return !id.empty(); }
};

// WebKitWebDriver on `display`, and one session whose browser is `program`. The session is
// closed with the object (which ends the program unless the test ended it first).
class Session {
 public:
  Session(const Display& display, const std::string& program, testutil::Env env, const std::string& log);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the session; the driver starts `program`. Returns the time it took.
  std::chrono::milliseconds open();
  // Forgets the session without closing it, for a program that ends by itself.
  void abandon() { id_.clear(); }
  std::string driverLog() const;

  // A WebDriver command of this session; its "value".
  Json value(const std::string& method, const std::string& path, const Json& body = nullptr);
  // Runs `body` as a function in the page and returns what it returns.
  Json run(const std::string& body, const Json& args = Json::array());
  // Runs `body` with a callback `done` as its last argument, and returns what it was given.
  Json runAsync(const std::string& body, const Json& args = Json::array());

  // Waits until `expression` (page script) is truthy; false after `limit`.
  bool waitFor(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the page shows `text` somewhere (in `within` when given, a CSS selector).
  bool waitText(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20),
                const std::string& within = "");
  // The text the page shows (its body's, or that of `within`).
  std::string text(const std::string& within = "");

  // Elements found the way a person finds them; an empty Element when not shown within `limit`.
  // A button or link by its accessible name (exactly, else as the start of its text).
  Element button(const std::string& name, const std::string& within = "",
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
  // A form control by the words of its label (or its aria-label or placeholder).
  Element field(const std::string& label, const std::string& within = "",
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  Element css(const std::string& selector, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Real input through the browser: a mouse click, and key presses into a control.
  void click(const Element& e);
  void type(const Element& e, const std::string& text);
  // Empties a control with the keys a person would use (select all, delete).
  void clear(const Element& e);
  bool enabled(const Element& e);
  bool focused(const Element& e);

 private:
  Element find(const std::string& script, const Json& args, std::chrono::milliseconds limit);
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr);

  std::string program_;
  std::string log_;
  std::unique_ptr<testutil::Child> driver_;
  std::string base_;
  std::string id_;
  net::HttpClient http_;
};

// Process ids whose program is `exe` (and, when `env` is given, whose environment holds that
// "NAME=value" entry, so tests running side by side tell their programs apart), and the resident memory and CPU ticks of a process
// together with every process below it, leaving out processes (and what they started) whose
// program is `skip`.
std::vector<int> pidsOf(const std::string& exe, const std::string& env = "");
struct Usage {
  long rss_kb = 0;
  long long ticks = 0;  // user + system, in clock ticks
  int processes = 0;
};
Usage usageOfTree(int pid, const std::string& skip = "");

}  // namespace corvane::e2e
