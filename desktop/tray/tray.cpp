/*
 * Draws the tray with GTK and an AppIndicator. start() builds the menu and spawns the poll;
 * refresh() stores each accepted result in the view and calls redraw(), which posts to GTK's main
 * context, where onMain() updates the widgets. Worker threads therefore leave the widgets alone.
 * The indicator finds its picture by icon name in a folder of this run, so a new tone means a new
 * file and a new name. stop() joins the workers before it takes the icon and its files away.
 */
#include "desktop/tray/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "desktop/tray/icon.hpp"

namespace corvane::desktop::tray {

struct Tray::Widgets {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* start = nullptr;
  GtkWidget* stop = nullptr;
  std::string iconDir;
  // The tone whose picture was written last; onMain() writes a file when this changes.
  std::string tone;
};

namespace {

bool trayOff() {
  const char* v = std::getenv("CORVANE_NO_TRAY");
  return v != nullptr && *v != '\0';
}

// The indicator reads its picture from a file: one folder per run inside this user's private
// runtime folder, so no other account can plant or read anything there.
Result<std::string> iconFolder() {
  // The process id in the name keeps two running copies from sharing a folder.
  auto base = platform::private_runtime_dir();
  if (!base) return fail(base.error());
  std::string dir = platform::join(*base, "tray-" + std::to_string(getpid()));
  if (auto r = platform::make_dirs(dir, 0700); !r) return fail(r.error());
  return dir;
}

void writeFile(const std::string& path, const std::string& bytes, Logger* log) {
  // Written under a temporary name first, so a reader of the folder doesn't meet half a picture. A
  // failure is logged and the tray carries on.
  if (auto r = platform::write_file_atomic(path, path + ".tmp", bytes, 0600); !r && log != nullptr) {
    log->printf("tray: {}", r.error());
  }
}

GtkWidget* item(GtkWidget* menu, const char* title, const char* tip) {
  GtkWidget* it = gtk_menu_item_new_with_label(title);
  if (tip != nullptr) gtk_widget_set_tooltip_text(it, tip);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), it);
  return it;
}

void separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

// The connection owns fn: GLib calls the second lambda to delete it when the handler is
// disconnected, which includes the menu item's destruction. Pass a heap object and don't delete it
// elsewhere.
template <class F>
void onActivate(GtkWidget* it, F* fn) {
  g_signal_connect_data(
      it, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<F*>(data))(); }), fn,
      +[](gpointer data, GClosure*) { delete static_cast<F*>(data); }, GConnectFlags(0));
}

}  // namespace

Tray::Tray(const OperationTable& ops, Hooks hooks, Logger* log, std::chrono::milliseconds every)
    : ops_(ops), hooks_(std::move(hooks)), log_(log), every_(every) {}

Tray::~Tray() { stop(); }

void Tray::start(const Context& ctx) {
  if (started_ || trayOff()) return;
  // Set before the folder is made, so a failed start isn't tried again by a later call.
  started_ = true;
  auto icons = iconFolder();
  if (!icons) {
    logf(log_, "tray: no icon this time, its picture has nowhere private to go: {}", icons.error());
    return;
  }
  // Replaced before spawn(), which refuses work on a cancelled context and whose tasks read ctx_.
  ctx_ = ctx.with_cancel();
  w_ = std::make_unique<Widgets>();
  w_->iconDir = *icons;
  w_->tone = "stopped";
  // The picture must be on disk before the indicator is given its name.
  writeFile(w_->iconDir + "/corvane-stopped.png", encodePNG(trayImage(logo(), toneColour("stopped"))), log_);
  // Where no StatusNotifier host runs, the indicator's stand-in icon looks for this folder in
  // GTK's icon search path and reads past the end of that list when it is missing: put it there.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), w_->iconDir.c_str());
  w_->indicator = app_indicator_new("corvane", "corvane-stopped", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The name "corvane-stopped" is looked up in this folder as corvane-stopped.png.
  app_indicator_set_icon_theme_path(w_->indicator, w_->iconDir.c_str());
  app_indicator_set_icon_full(w_->indicator, "corvane-stopped", "Corvane — starting");
  app_indicator_set_title(w_->indicator, "Corvane — starting");

  GtkWidget* menu = gtk_menu_new();
  w_->menu = menu;
  w_->status = item(menu, "Starting…", nullptr);
  // The first entry shows text and has no action, so it stays greyed.
  gtk_widget_set_sensitive(w_->status, FALSE);
  separator(menu);
  GtkWidget* open = item(menu, "Open dashboard", "Show the Corvane window");
  GtkWidget* check = item(menu, "Check this PC", "Answer support's questions about this PC in one go");
  separator(menu);
  w_->start = item(menu, "Start recognition", "Start the engine");
  w_->stop = item(menu, "Stop recognition", "Stop the engine");
  GtkWidget* logs = item(menu, "Open logs folder", nullptr);
  separator(menu);
  GtkWidget* quit = item(menu, "Quit Corvane", "Stops recognition");
  onActivate(open, new std::function<void()>([this] {
               if (hooks_.openWindow) hooks_.openWindow();
             }));
  onActivate(check, new std::function<void()>([this] {
               if (hooks_.openCheck) hooks_.openCheck();
             }));
  onActivate(w_->start, new std::function<void()>([this] { startEngine(); }));
  onActivate(w_->stop, new std::function<void()>([this] { stopEngine(); }));
  onActivate(logs, new std::function<void()>([this] { openLogs(); }));
  onActivate(quit, new std::function<void()>([this] {
               // The program's quit stops the engine off this thread, so the menu stays alive.
               if (hooks_.quit) hooks_.quit();
             }));
  gtk_widget_show_all(menu);
  app_indicator_set_menu(w_->indicator, GTK_MENU(menu));
  app_indicator_set_status(w_->indicator, APP_INDICATOR_STATUS_ACTIVE);

  // The first refresh comes one period after the menu is built; a failed sleep means the
  // tray is stopping.
  spawn([this] {
    while (ctx_.sleep(every_)) refresh();
  });
}

void Tray::stop() {
  // Workers reach w_ through redraw(), so they have to be finished before it is released below.
  endTasks();
  if (w_) {
    if (w_->indicator != nullptr) {
      app_indicator_set_status(w_->indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(w_->indicator);
    }
    std::string dir = w_->iconDir;
    // These are the four tones describe() can return. rmdir() removes an empty folder and nothing
    // else, so the pictures go first.
    for (const char* t : {"stopped", "ok", "warn", "error"}) std::remove((dir + "/corvane-" + t + ".png").c_str());
    rmdir(dir.c_str());
    w_.reset();
  }
}

void Tray::redraw(const Description& d) {
  if (!w_) return;
  struct Post {
    Tray* tray;
    Description d;
  };
  // On the thread that owns the main context this may run at once; from a worker it is queued.
  // Post carries its own copy of d because the caller's may be gone by then, and the last lambda
  // frees it.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<Post*>(data);
        p->tray->onMain(p->d);
        return G_SOURCE_REMOVE;
      },
      new Post{this, d}, +[](gpointer data) { delete static_cast<Post*>(data); });
}

void Tray::onMain(const Description& d) {
  if (!w_ || ctx_.done()) return;
  // Only the newest state is drawn, whatever order the posts arrive in.
  View v = view();
  // If "Starting…" is posted and "Stopped" is stored before it runs, the first post finds a
  // different status and returns; the second one draws.
  if (v.status != d) return;
  if (w_->tone != d.tone) {
    // Going from "ok" to "warn" writes corvane-warn.png before the indicator is switched to that
    // name below.
    w_->tone = d.tone;
    writeFile(w_->iconDir + "/corvane-" + d.tone + ".png", encodePNG(trayImage(logo(), toneColour(d.tone))), log_);
  }
  std::string name = "corvane-" + d.tone;
  app_indicator_set_icon_full(w_->indicator, name.c_str(), v.tooltip.c_str());
  app_indicator_set_title(w_->indicator, v.tooltip.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(w_->status), d.text.c_str());
  gtk_widget_set_sensitive(w_->start, v.startEnabled);
  gtk_widget_set_sensitive(w_->stop, v.stopEnabled);
  // A note says why neither action is available here, so it replaces both tooltips; without one
  // the usual texts return.
  const char* why = v.controlNote.empty() ? nullptr : v.controlNote.c_str();
  gtk_widget_set_tooltip_text(w_->start, why != nullptr ? why : "Start the engine");
  gtk_widget_set_tooltip_text(w_->stop, why != nullptr ? why : "Stop the engine");
}

void Tray::openLogs() {
  // Handed to the desktop's own opener as a URI: no shell reads the path.
  GError* err = nullptr;
  // Fails with err set when logsDir isn't an absolute path. Either call may fill err, and uri may
  // be null at the end, which g_free() accepts.
  gchar* uri = g_filename_to_uri(hooks_.logsDir.c_str(), nullptr, &err);
  if (uri == nullptr || !g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
    logf(log_, "open logs folder {}: {}", hooks_.logsDir, err != nullptr ? err->message : "cannot open");
  }
  if (err != nullptr) g_error_free(err);
  g_free(uri);
}

}  // namespace corvane::desktop::tray
