#include "desktop/tray/tray.hpp"

// What the tray does on every platform: polling, the state it shows, and the engine actions.
// Drawing it is the platform's (tray.cpp with GTK, windows/tray_windows.cpp with the shell).

namespace corvane::desktop::tray {

namespace {

bool engineOn(const json::Json& status) {
  std::string state = status.value("state", std::string("stopped"));
  return state == "running" || state == "starting" || state == "backoff";
}

}  // namespace

void Tray::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (ctx_.done()) return;
  // Finished tasks are joined as new ones come, so the list stays short.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    it = it->joinable() ? std::next(it) : tasks_.erase(it);
  }
  tasks_.emplace_back(std::move(fn));
}

void Tray::endTasks() {
  ctx_.cancel();
  std::list<std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  // An action may still wait for the engine; it ends with the context it was given.
  for (auto& t : tasks) t.join();
}

void Tray::refresh() {
  uint64_t ticket = ++tickets_;
  json::Json status = json::Json::object();
  if (auto it = ops_.find("EngineStatus"); it != ops_.end()) {
    auto r = it->second(ctx_, json::Json::array());
    if (r) status = *r;
  }
  apply(ticket, describe(status), status);
}

void Tray::apply(uint64_t ticket, const Description& d, const json::Json& status) {
  const bool engine_on = engineOn(status);
  // Where another account's agent or the service runs recognition, Start and Stop are theirs.
  bool control = true;
  std::string note;
  if (auto r = status.find("runner"); r != status.end() && r->is_object()) {
    control = r->value("can_control", true);
    note = r->value("note", std::string());
  }
  {
    std::lock_guard lock(mu_);
    if (ticket <= shown_) return;
    shown_ = ticket;
    view_.status = d;
    view_.tooltip = "Corvane — " + d.text;
    view_.startEnabled = control && !engine_on;
    view_.stopEnabled = control && engine_on;
    view_.controlNote = control ? std::string() : note;
    view_.applied++;
  }
  redraw(d);
}

View Tray::view() const {
  std::lock_guard lock(mu_);
  return view_;
}

void Tray::startEngine() {
  spawn([this] {
    if (auto it = ops_.find("StartEngine"); it != ops_.end()) (void)it->second(ctx_, json::Json::array());
    refresh();
  });
}

void Tray::stopEngine() {
  spawn([this] {
    if (auto it = ops_.find("StopEngine"); it != ops_.end()) (void)it->second(ctx_, json::Json::array());
    refresh();
  });
}

}  // namespace corvane::desktop::tray
