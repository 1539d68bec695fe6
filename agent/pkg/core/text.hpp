#pragma once
// Small text helpers shared by every unit.

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Double-quoted text with Go-style escapes (\n, \t, \", \\, \xNN for bad bytes, \uNNNN for
// unprintable characters); printable UTF-8 stays as it is.
std::string quote(std::string_view s);

std::string_view trim_space(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
std::string to_lower(std::string_view s);
std::string trim_right(std::string_view s, char c);

// Standard Base64 (RFC 4648, "+" "/" and "=" fill).
std::string base64_encode(std::string_view bytes);
// Fails (returns false) on anything that is not standard Base64; line breaks are skipped.
bool base64_decode(std::string_view text, std::string& out);

// Equality whose time depends on the lengths only, never on where the texts differ: for
// comparing secrets an outsider guesses at.
bool constant_time_equal(std::string_view a, std::string_view b);

// A URL for error texts and logs: without its query and fragment, which may carry a signature.
std::string redact_url(std::string_view url);

}  // namespace corvane
