// Small text helpers shared by the host, the window code and the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qs::text {

// Optional white space of HTTP fields and desktop files.
inline constexpr std::string_view kBlanks = " \t";
// Blanks plus line breaks.
inline constexpr std::string_view kWhitespace = " \t\r\n";

std::string_view trimLeft(std::string_view s, std::string_view chars = kBlanks);
std::string_view trimRight(std::string_view s, std::string_view chars = kBlanks);
std::string_view trim(std::string_view s, std::string_view chars = kBlanks);

// The value of a hexadecimal digit (either case), -1 for any other character.
int hexValue(char c);

struct DecodeOptions {
  bool plusAsSpace = false;    // form decoding
  bool keepMalformed = false;  // a '%' without two hex digits stays as it is
};

// %XX escapes decoded; nullopt for a malformed escape unless `keepMalformed`.
std::optional<std::string> percentDecode(std::string_view s, DecodeOptions options = {});

}  // namespace qs::text
