/*
 * Guards the nlohmann parser, escapes encoded text and reads typed record fields. The parse
 * functions run check_depth before the library builds anything; parse and parse_prefix turn
 * library exceptions into failed results, while parse_or_throw lets them through. The field
 * readers share member to find a value and wrong to refuse its type. They report by throwing, so
 * they need a try block around them, such as the one in decode.
 */
#include "agent/pkg/core/json.hpp"

#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace corvane::json {

std::string html_safe(std::string text) {
  // Most texts have nothing to escape: hand them back untouched rather than copy them a byte
  // at a time.
  size_t first = text.find_first_of("<>&\xE2");
  if (first == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text, 0, first);
  for (size_t i = first; i < text.size(); i++) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, so the third byte picks the escape.
      // Other characters that begin with E2, such as the euro sign, are copied byte by byte.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two bytes here; the loop's own increment passes the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string exception_text(const std::exception& e) {
  std::string what = e.what();
  size_t close = what.find("] ");
  // "[json.exception.type_error.302] cannot read ..." becomes "cannot read ...". Text without the
  // tag comes back whole.
  if (what.starts_with("[json.exception.") && close != std::string::npos) return what.substr(close + 2);
  return what;
}

Result<void> check_depth(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    // Brackets inside a string do not nest, so the scan has to know where strings end. A backslash
    // hides the character after it, which keeps an escaped quote from ending the string early.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With a limit of 64, the 64th open bracket still passes and the 65th fails.
        if (++depth > limit) return failf("json: nested deeper than {} levels", limit);
        break;
      case ']':
      case '}':
        // A closing bracket without its opener ends what a parser would accept.
        if (--depth < 0) return {};
        break;
      default:
        break;
    }
  }
  return {};
}

Result<Json> parse(std::string_view text) {
  if (auto ok = check_depth(text); !ok) return fail(ok.error());
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return fail(Error(exception_text(e)));
  }
}

Json parse_or_throw(std::string_view text) {
  if (auto ok = check_depth(text); !ok) throw std::runtime_error(ok.error().text());
  return Json::parse(text);
}

Result<Json> parse_prefix(std::string_view text) {
  if (auto ok = check_depth(text); !ok) return fail(ok.error());
  try {
    // The stream reader stops after the first value, as a stream decoder does.
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    return fail(Error(exception_text(e)));
  }
}

namespace {

// Gives null both for an absent key and for an explicit JSON null, which is how the readers come
// to leave their field alone. The pointer leads into `j`, so it is good only while `j` lives
// unchanged.
const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) throw Json::type_error::create(302, "expected an object, got " + std::string(j.type_name()), &j);
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void wrong(const Json& v, std::string_view key, std::string_view want) {
  throw Json::type_error::create(
      302, "cannot read " + std::string(v.type_name()) + " into field " + std::string(key) + " of type " + std::string(want),
      &v);
}

}  // namespace

void read(const Json& j, std::string_view key, std::string& out) {
  if (const Json* v = member(j, key)) {
    if (!v->is_string()) wrong(*v, key, "string");
    out = v->get<std::string>();
  }
}

void read(const Json& j, std::string_view key, int64_t& out) {
  if (const Json* v = member(j, key)) {
    // Holds for signed and unsigned storage alike; 1.0 is stored as a float and is refused.
    if (!v->is_number_integer()) wrong(*v, key, "integer");
    // The library keeps parsed non-negative integers as unsigned, so 9223372036854775808 gets this
    // far. Without this test the conversion below would turn it negative.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) wrong(*v, key, "integer");
    out = v->get<int64_t>();
  }
}

void read(const Json& j, std::string_view key, double& out) {
  if (const Json* v = member(j, key)) {
    // Integers pass too: 3 reads as 3.0.
    if (!v->is_number()) wrong(*v, key, "number");
    out = v->get<double>();
  }
}

void read(const Json& j, std::string_view key, bool& out) {
  if (const Json* v = member(j, key)) {
    if (!v->is_boolean()) wrong(*v, key, "bool");
    out = v->get<bool>();
  }
}

void read(const Json& j, std::string_view key, std::vector<std::string>& out) {
  if (const Json* v = member(j, key)) {
    if (!v->is_array()) wrong(*v, key, "list of strings");
    // A list that is present replaces the old contents. If a later item has the wrong type, the
    // throw leaves `out` with the items read before it.
    out.clear();
    for (const auto& item : *v) {
      if (!item.is_string()) wrong(item, key, "list of strings");
      out.push_back(item.get<std::string>());
    }
  }
}

void read_object(const Json& j, std::string_view key, Json& out) {
  if (const Json* v = member(j, key)) {
    if (!v->is_object()) wrong(*v, key, "object");
    out = *v;
  }
}

}  // namespace corvane::json
