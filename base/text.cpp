/*
 * Trims text and decodes percent escapes. The trim functions return views into the caller's
 * buffer, which must outlive them, while percentDecode builds a new string.
 */
#include "text.h"

namespace qs::text {

std::string_view trimLeft(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

std::string_view trimRight(std::string_view s, std::string_view chars) {
  auto e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

std::string_view trim(std::string_view s, std::string_view chars) { return trimRight(trimLeft(s, chars), chars); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s, DecodeOptions options) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && options.plusAsSpace) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // A position past the end counts as a non-digit, so a cut-off escape such as "%4" is malformed
    // too.
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (!options.keepMalformed) return std::nullopt;
      // Only the '%' is consumed here; the characters after it go through the loop as usual, so
      // "%zz" stays "%zz".
      out += c;
      continue;
    }
    // "%41" gives 4 * 16 + 1 = 65, an 'A'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace qs::text
