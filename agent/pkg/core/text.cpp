/*
 * Text helpers that quote, trim, encode and compare without changing their input. quote walks its
 * text through decode_rune and asks printable which characters may stay as they are. The two
 * Base64 functions share one alphabet, from which the decoder builds its reverse table on first
 * use.
 */
#include "agent/pkg/core/text.hpp"

#include <array>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

namespace corvane {
namespace {

// Decodes one UTF-8 sequence; returns its length, or 0 for an invalid byte.
size_t decode_rune(std::string_view s, size_t i, char32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    r = b;
    return 1;
  }
  // The lead byte gives the length and the top bits, and `min` is the smallest value that needs
  // that length. C3 A9, for example, gives 3 and then (3 << 6) | 0x29 = 0xE9.
  size_t n = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2, r = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, r = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, r = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  // Refuses overlong forms, surrogates and values beyond Unicode. C0 AF would decode to 0x2F,
  // which is below the two-byte minimum of 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // Covers the C1 controls, the no-break space (A0) and the soft hyphen (AD), which a reader could
  // not tell apart from a blank or from nothing.
  if (r <= 0xA0 || r == 0xAD) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF)) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decode_rune(s, i, r);
    if (n == 0) {
      // Only the one bad byte is consumed, so decoding starts afresh at the next and a valid
      // character after it survives.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (printable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

std::string to_lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so bytes from 0x80 up must go through
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim_right(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

namespace {
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes takes four characters: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // One byte left over gives two characters and two fills, two bytes give three and one: "M"
    // becomes "TQ==" and "Ma" becomes "TWE=".
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool base64_decode(std::string_view input, std::string& out) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < kB64.size(); i++) t[static_cast<uint8_t>(kB64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  // On failure `out` may hold the groups decoded before the bad one, so use it only after a true
  // result.
  out.clear();
  // Line breaks are ignored, as the usual decoders do.
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; k++) {
      char c = text[i + k];
      // A fill counts only in the last two places of the final group. Anywhere else "=" goes on to
      // the table, where it is -1, and the text is refused.
      if (c == '=' && last && k >= 2) {
        pad++;
        v[k] = 0;
        continue;
      }
      // Nothing may follow a fill within the group, so "QQ=A" fails here.
      if (pad > 0) return false;
      v[k] = table[static_cast<uint8_t>(c)];
      if (v[k] < 0) return false;
    }
    if (pad == 1 && text[i + 3] != '=') return false;
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    // Each fill stands for one byte that was not there: "TQ==" yields one byte, "TWE=" two.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return true;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // With unequal lengths `a` is compared with itself, so the loop still takes a.size() steps and
  // never reads past `b`. The 1 already in `diff` stays, because bits are only ever added to it.
  std::string_view against = a.size() == b.size() ? b : a;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ against[i]);
  return diff == 0;
}

std::string redact_url(std::string_view url) {
  // With neither mark present, find_first_of gives npos and substr keeps the whole URL.
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace corvane
