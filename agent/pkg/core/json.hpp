#pragma once
// JSON writing with the house rules: "<", ">" and "&" escaped, maps with sorted keys
// (nlohmann::json), records in field order (nlohmann::ordered_json).

#include <string>

#include <nlohmann/json.hpp>

namespace corvane::json {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Escapes "<", ">", "&", U+2028 and U+2029 inside an encoded JSON text. Those characters only
// ever occur inside strings, so the text's structure is untouched.
std::string html_safe(std::string text);

// Compact (indent < 0) or indented with `indent` spaces, no trailing line feed.
// Invalid UTF-8 in strings becomes U+FFFD instead of failing.
template <class J>
std::string dump(const J& value, int indent = -1) {
  return html_safe(value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

}  // namespace corvane::json
