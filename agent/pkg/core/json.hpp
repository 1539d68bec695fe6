#pragma once
// JSON writing with the house rules: "<", ">" and "&" escaped, maps with sorted keys
// (nlohmann::json), records in field order (nlohmann::ordered_json).

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/pkg/core/error.hpp"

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

// A library exception's message without its "[json.exception.*]" tag.
std::string exception_text(const std::exception& e);

// How deeply arrays and objects may nest in a document from outside. Deeper documents are
// refused before they are built: copying or comparing a value recurses once per level.
inline constexpr int kMaxDepth = 64;

// Fails when arrays and objects in `text` nest deeper than `limit`. Only the part of the text
// a parser would read before finding it malformed is judged, so a text that passes is safe to
// parse however it ends.
[[nodiscard]] Result<void> check_depth(std::string_view text, int limit = kMaxDepth);

// Parses `text` as one JSON value after `check_depth`; the whole text must be that value.
[[nodiscard]] Result<Json> parse(std::string_view text);
// As `parse`, for code inside a try block: throws instead of failing.
Json parse_or_throw(std::string_view text);
// As `parse`, but reads only the first value and ignores whatever follows it.
[[nodiscard]] Result<Json> parse_prefix(std::string_view text);

// Parses `text` as one JSON value of type T (through its from_json).
template <class T>
Result<T> decode(std::string_view text) {
  auto j = parse(text);
  if (!j) return fail(j.error());
  try {
    return j->template get<T>();
  } catch (const std::exception& e) {
    return fail(Error(exception_text(e)));
  }
}

// Readers for record fields: an absent key or null leaves the field as it is; a value of
// another type throws, as a decoder should refuse it.
void read(const Json& j, std::string_view key, std::string& out);
void read(const Json& j, std::string_view key, int64_t& out);
void read(const Json& j, std::string_view key, double& out);
void read(const Json& j, std::string_view key, bool& out);
void read(const Json& j, std::string_view key, std::vector<std::string>& out);
void read_object(const Json& j, std::string_view key, Json& out);

}  // namespace corvane::json
