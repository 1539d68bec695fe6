// corvane-desktop: the window, the tray icon and the hosted pipeline in one process.

#include <atomic>
#include <cstdlib>
#include <memory>

#include "agent/pkg/core/logger.hpp"
#include "agent/pkg/paths/paths.hpp"
#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/owner.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "desktop/app/app.hpp"
#include "desktop/internal/proxy/proxy.hpp"
#include "desktop/shell/single_instance.hpp"
#include "desktop/shell/window.hpp"
#include "desktop/tray/tray.hpp"

namespace {

using namespace corvane;
using namespace corvane::desktop;

class ProxyRelay final : public StreamRelay {
 public:
  explicit ProxyRelay(std::shared_ptr<StreamProxy> p) : p_(std::move(p)) {}
  Result<void> start(const std::string& base, std::shared_ptr<config::Creds> creds) override {
    return p_->start(base, std::move(creds));
  }
  Result<void> watchRemote(LiveFn live) override { return p_->watchRemote(std::move(live)); }
  std::string urlFor(std::string_view id, std::string_view file) override { return p_->urlFor(id, file); }
  void stop() override { p_->stop(); }

 private:
  std::shared_ptr<StreamProxy> p_;
};

std::string storageDir() {
#ifdef _WIN32
  // The browser's profile for the window, this user's own.
  const char* local = std::getenv("LOCALAPPDATA");
  return std::string(local != nullptr ? local : ".") + "\\Corvane\\browser";
#endif
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::string base = xdg != nullptr && *xdg != '\0' ? xdg : std::string(home != nullptr ? home : "/tmp") + "/.local/share";
  return base + "/corvane/webview";
}

bool automationAsked() {
  const char* v = std::getenv("CORVANE_TEST_AUTOMATION");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

int main() {
  // Started from the Start menu or at log-on, the window has no console to log to.
  platform::output_to_file_when_detached(platform::join(platform::dir_of(paths::EngineLog()), "desktop.log"));
  Logger startup_log(stderr, Logger::Zone::local);
  // On a shared install what this program creates in the state stays open to the group.
  platform::share_new_files();
  Logger pipeline_log(stdout, Logger::Zone::local);

  std::atomic<bool> ready{false};
  shell::SingleInstance instance;
  auto role = shell::SingleInstance::acquire(
      [&ready] {
        // Before start-up has finished there is no window to bring forward yet.
        if (ready.load()) shell::OpenWindow();
      },
      instance);
  if (!role) {
    startup_log.printf("corvane-desktop: {}", role.error());
    return 1;
  }
  if (*role == shell::SingleInstance::Role::second) return 0;

  auto proxy = std::make_shared<StreamProxy>(&startup_log);
  // Bound before the page loads, so its content policy can name the relay's address.
  if (auto r = proxy->bind(); !r) startup_log.printf("camera relay unavailable, tiles will not load: {}", r.error());
  auto app = App::NewApp(Options{.Relay = std::make_shared<ProxyRelay>(proxy),
                                 .PipelineLog = &pipeline_log,
                                 .StartupLog = &startup_log});
  tray::Tray tray(app->Operations(),
                  tray::Hooks{.openWindow = shell::OpenWindow,
                              .openCheck = [] { shell::OpenView("check"); },
                              .quit = shell::Quit,
                              .logsDir = app->LogsDir()},
                  &startup_log);

  shell::Settings settings{
      .pictureOrigin = proxy->address(), .storageDir = storageDir(), .automation = automationAsked()};
  shell::Hooks hooks{
      .startup =
          [&](const Context& lifetime) {
            app->Startup(lifetime);
            ready = true;
          },
      .ready = [&](const Context& lifetime) { tray.start(lifetime); },
      .shutdown =
          [&] {
            proxy->stop();
            app->Shutdown(std::chrono::seconds(15));
          },
      .stopping = [&] { tray.stop(); },
  };
  if (auto r = shell::Run(settings, app->Operations(), std::move(hooks), &startup_log); !r) {
    startup_log.printf("corvane-desktop: {}", r.error());
    return 1;
  }
  return 0;
}
