#pragma once
// RFC 3339 times (always UTC) and Go-style duration texts.

#include <chrono>
#include <string>
#include <string_view>

#include "agent/pkg/core/error.hpp"

namespace corvane {

using SysTime = std::chrono::system_clock::time_point;

// 2026-12-15T11:27:49Z
std::string format_rfc3339(SysTime t);
// 2026-12-15T11:27:49.1234Z: nanoseconds with trailing zeros dropped, no fraction when zero.
std::string format_rfc3339_nano(SysTime t);
// Accepts either form, with "Z" or a numeric zone offset.
Result<SysTime> parse_rfc3339(std::string_view text);

// 1s, 2m30s, 1h0m0s, 500ms, 1.5µs, 0s: the form Go gives durations.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace corvane
