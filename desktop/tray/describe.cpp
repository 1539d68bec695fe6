/*
 * Turns an engine status record into a tone and a short text for the tray. The checks run from
 * worst to best: a stopped, failed or restarting engine is settled by its state alone, then an
 * unreachable one, and the cameras are counted last. Missing fields fall back to defaults, so an
 * empty record reads as stopped.
 */
#include "desktop/tray/describe.hpp"

#include <fmt/format.h>

namespace corvane::desktop::tray {

std::string_view cutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // With max 60 and a two-byte character at bytes 59 and 60, s[60] is a continuation byte, so n
  // drops to 59 and the whole character goes.
  size_t n = max;
  // Step back over continuation bytes to the start of the character that would be split.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

Description describe(const json::Json& status) {
  auto text = [&](const char* key) {
    auto it = status.find(key);
    return it != status.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string state = text("state");
  if (state.empty()) state = "stopped";
  if (state == "stopped") return {"stopped", "Stopped"};
  if (state == "failed") {
    std::string err = text("error");
    if (auto nl = err.find('\n'); nl != std::string::npos) return {"error", "Not running — " + err.substr(0, nl)};
    if (err.size() > 60) return {"error", "Not running — " + std::string(cutUTF8(err, 60)) + "…"};
    return {"error", "Not running — " + err};
  }
  if (state == "backoff") {
    return {"error", fmt::format("Restarting ({} attempts)", status.value("restarts", int64_t{0}))};
  }
  if (!status.value("reachable", false)) {
    auto p = status.find("progress");
    if (p != status.end() && p->is_object()) {
      return {"warn", fmt::format("Downloading {}… {}%", p->value("what", std::string()), p->value("percent", int64_t{0}))};
    }
    return {"warn", "Starting…"};
  }
  auto cams = status.find("cameras");
  size_t total = 0, live = 0;
  if (cams != status.end() && cams->is_object()) {
    for (const auto& [id, up] : cams->items()) {
      total++;
      if (up.is_boolean() && up.get<bool>()) live++;
    }
  }
  if (total == 0) return {"warn", "Running — no cameras configured"};
  if (live > 0 && live < total) return {"warn", fmt::format("{} of {} cameras live", live, total)};
  // Zero cameras returned above, so equality here means all are live; past this line live is 0.
  if (live == total) return {"ok", fmt::format("Watching {} camera{}", total, total == 1 ? "" : "s")};
  return {"error", fmt::format("No camera connected (0 of {})", total)};
}

}  // namespace corvane::desktop::tray
