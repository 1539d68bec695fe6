#pragma once
// The notification-area icon: the engine's state as a coloured dot and a few words, and a menu
// to open the window, start and stop recognition, open the logs folder and quit.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/logger.hpp"
#include "desktop/shell/operations.hpp"
#include "desktop/tray/describe.hpp"

namespace corvane::desktop::tray {

struct Hooks {
  std::function<void()> openWindow;  // must not block
  std::function<void()> openCheck;   // the window on its "Check this PC" view; must not block
  std::function<void()> quit;        // asks the program to end; must not block
  std::string logsDir;
};

// What the icon shows now.
struct View {
  Description status{"stopped", "Starting…"};
  std::string tooltip = "Corvane — starting";
  bool startEnabled = true;
  bool stopEnabled = true;
  std::string controlNote;  // why Start and Stop are not available here, when they aren't
  uint64_t applied = 0;  // how many refreshes have been shown
};

class TrayWindow;

class Tray {
 public:
  Tray(const OperationTable& ops, Hooks hooks, Logger* log = nullptr,
       std::chrono::milliseconds every = std::chrono::seconds(5));
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows the icon and starts polling (the UI thread), unless CORVANE_NO_TRAY is set.
  void start(const Context& ctx);
  // Ends polling and actions and removes the icon (the UI thread).
  void stop();

  // Asks the engine's status and shows it; callable from any thread. A refresh that began
  // before the one shown last is dropped, so an older answer never covers a newer one.
  void refresh();
  [[nodiscard]] View view() const;
  // Item clicks, as the menu makes them (also for tests).
  void startEngine();
  void stopEngine();
  void openLogs();

  struct Widgets;

 private:
  friend class TrayWindow;  // the Windows icon's window procedure

  void apply(uint64_t ticket, const Description& d, const json::Json& status);
  void onMain(const Description& d);
  // Shows `d` on the icon from any thread (the platform's part).
  void redraw(const Description& d);
  // Ends polling and actions and waits for them.
  void endTasks();
  void spawn(std::function<void()> fn);

  const OperationTable& ops_;
  Hooks hooks_;
  Logger* log_;
  std::chrono::milliseconds every_;
  Context ctx_ = Context::background().with_cancel();
  std::atomic<uint64_t> tickets_{0};
  mutable std::mutex mu_;
  uint64_t shown_ = 0;  // ticket of the refresh shown last
  View view_;
  std::list<std::jthread> tasks_;
  std::unique_ptr<Widgets> w_;
  bool started_ = false;
};

}  // namespace corvane::desktop::tray
