/*
 * Turns raw text into %-escaped URL parts, byte by byte, for a path segment or a query component;
 * the two share one set of characters that pass unescaped.
 */
#include "agent/pkg/net/url.hpp"

#include <cctype>

#include <fmt/format.h>

namespace corvane::net {
namespace {

// isalnum needs a non-negative value, so bytes from 0x80 up must arrive here as unsigned char.
bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

}  // namespace

std::string escape_path_segment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' ||
                c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string escape_query(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A literal "+" falls to the branch below and becomes %2B, so it can't be mistaken for a
      // space.
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace corvane::net
