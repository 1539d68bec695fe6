#pragma once
// Machine-scoped secret protection: any program on this machine can reveal what another
// protected, and nothing protected here can be revealed on another machine.

#include <string>
#include <string_view>

#include "agent/pkg/core/error.hpp"

namespace corvane::platform {

// Encrypts `plain` under the machine key, creating the key on first use.
[[nodiscard]] Result<std::string> protect(std::string_view plain);
// Decrypts bytes made by `protect` on this machine. Never creates a key; fails on bytes made
// under another key or damaged in any way.
[[nodiscard]] Result<std::string> unprotect(std::string_view sealed);

// Where the machine key lives: CORVANE_MACHINE_KEY when set, else /etc/corvane/machine.key.
std::string machine_key_path();

}  // namespace corvane::platform
