#pragma once
// The stored form of secrets in the settings file: "dpapi:" + Base64 of the protected bytes.

#include <string>
#include <string_view>

#include "agent/pkg/core/error.hpp"

namespace corvane::config {

inline constexpr std::string_view kProtectedPrefix = "dpapi:";

// Empty text stays empty; anything else becomes the protected stored form.
[[nodiscard]] Result<std::string> conceal(std::string_view text);
// The stored form back to plain text; text without the prefix is returned unchanged.
[[nodiscard]] Result<std::string> reveal(std::string_view text);

[[nodiscard]] Result<std::string> protect(std::string_view bytes);
[[nodiscard]] Result<std::string> unprotect(std::string_view bytes);

}  // namespace corvane::config
