#pragma once
// The engine's state in a few words, for the tray's tooltip and status line.

#include <string>
#include <string_view>

#include "agent/pkg/core/json.hpp"

namespace corvane::desktop::tray {

struct Description {
  std::string tone;  // "ok", "warn", "error" or "stopped"
  std::string text;
  bool operator==(const Description&) const = default;
};

// `status` is the engine status record as the page receives it.
[[nodiscard]] Description describe(const json::Json& status);
// At most `max` bytes of `s`, never ending inside a UTF-8 character.
[[nodiscard]] std::string_view cutUTF8(std::string_view s, size_t max);

}  // namespace corvane::desktop::tray
