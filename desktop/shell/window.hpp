#pragma once
// The window: the page's files served from memory (on Linux through the program's own URI scheme
// in WebKit, on Windows from a keyed loopback address shown in the PC's browser), and
// `window.corvaneApp` with one asynchronous function per operation.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/logger.hpp"
#include "desktop/shell/operations.hpp"
#include "desktop/shell/page.hpp"

namespace corvane::desktop::shell {

struct Settings {
  std::string title = "Corvane";
  int width = 1280, height = 820;
  int minWidth = 1024, minHeight = 640;
  // Where pictures may come from besides the page itself: the stream proxy's address.
  std::string pictureOrigin;
  // Owner-only folder for the page's local storage.
  std::string storageDir;
  // Test automation (WebDriver) and the inspector; off for shop staff.
  bool automation = false;
};

struct Hooks {
  // Runs on a thread of its own with the lifetime context; page calls wait for it.
  std::function<void(const Context& lifetime)> startup;
  // After start-up, on the main thread (the tray is started here).
  std::function<void(const Context& lifetime)> ready;
  // Runs on a thread of its own once a quit is asked; the main loop ends when it returns.
  std::function<void()> shutdown;
  // On the main thread just before `shutdown` (the tray is stopped here).
  std::function<void()> stopping;
};

// Runs the window until a quit; returns an error when the shell can't run.
[[nodiscard]] Result<void> Run(const Settings& settings, const OperationTable& ops, Hooks hooks, Logger* log);
// Brings the window to the front without pinning it there; any thread.
void OpenWindow();
// Brings the window forward on one of the page's views (a word of lower-case letters, such as
// "check"); any thread.
void OpenView(std::string_view view);
// Asks the program to end; any thread, returns at once.
void Quit();

}  // namespace corvane::desktop::shell
