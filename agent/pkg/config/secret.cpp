/*
 * Turns secrets into text that can be stored, and back. conceal protects the bytes, encodes them
 * and adds the prefix; reveal undoes those steps in reverse order.
 */
#include "agent/pkg/config/secret.hpp"

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/platform/protect.hpp"

namespace corvane::config {

Result<std::string> protect(std::string_view bytes) {
  auto r = platform::protect(bytes);
  if (!r) return fail(wrap(r.error(), "CryptProtectData"));
  return r;
}

Result<std::string> unprotect(std::string_view bytes) {
  auto r = platform::unprotect(bytes);
  if (!r) return fail(wrap(r.error(), "CryptUnprotectData"));
  return r;
}

Result<std::string> conceal(std::string_view text) {
  // Empty text is never sealed, and reveal returns it unchanged because it has no prefix.
  if (text.empty()) return std::string();
  auto sealed = protect(text);
  if (!sealed) return sealed;
  return std::string(kProtectedPrefix) + base64_encode(*sealed);
}

Result<std::string> reveal(std::string_view text) {
  // The prefix alone decides, so a value stored as plain text can still be read.
  if (!text.starts_with(kProtectedPrefix)) return std::string(text);
  std::string bytes;
  if (!base64_decode(text.substr(kProtectedPrefix.size()), bytes)) {
    return failf("illegal base64 data in protected value");
  }
  return unprotect(bytes);
}

}  // namespace corvane::config
