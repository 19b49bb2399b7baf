/*
 * Checks the text helpers with tables of inputs and expected results, and checks that errors keep
 * their kind when wrapped. The table loops trace the input, so a failure names its case.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "error.h"

namespace {

using qs::text::DecodeOptions;

TEST(Text, Trim) {
  struct Case {
    const char* in;
    std::string_view chars;
    const char* left;
    const char* right;
    const char* both;
  };
  // The last two rows separate the sets: kBlanks leaves line ends in place, while kWhitespace
  // strips them too.
  const Case cases[] = {
      {"", qs::text::kBlanks, "", "", ""},
      {" \t ", qs::text::kBlanks, "", "", ""},
      {" a b\t", qs::text::kBlanks, "a b\t", " a b", "a b"},
      {"\r\na\r\n", qs::text::kBlanks, "\r\na\r\n", "\r\na\r\n", "\r\na\r\n"},
      {"\r\n a \r\n", qs::text::kWhitespace, "a \r\n", "\r\n a", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(qs::text::trimLeft(c.in, c.chars), c.left);
    EXPECT_EQ(qs::text::trimRight(c.in, c.chars), c.right);
    EXPECT_EQ(qs::text::trim(c.in, c.chars), c.both);
  }
}

TEST(Text, HexValue) {
  const std::string digits = "0123456789abcdefABCDEF";
  // Setting bit 0x20 lowers a letter, so 'B' becomes 'b' and yields 11.
  for (char c : digits) EXPECT_EQ(qs::text::hexValue(c), c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10) << c;
  // Most of these sit just outside the valid ranges, such as '/' before '0'. The explicit length 9
  // keeps the NUL from ending the string.
  for (char c : std::string("gG/:@`\0 %", 9)) EXPECT_EQ(qs::text::hexValue(c), -1) << int(c);
}

TEST(Text, PercentDecode) {
  struct Case {
    const char* in;
    DecodeOptions options;
    std::optional<std::string> want;
  };
  // In "%%41" the first percent sign is malformed and kept, and decoding resumes at the next
  // character, giving "%A".
  const Case cases[] = {
      {"", {}, ""},
      {"a%20b%2f%2F", {}, "a b//"},
      {"%00x", {}, std::string("\0x", 2)},
      {"%e2%80%a6", {}, "\xe2\x80\xa6"},
      {"a+b", {}, "a+b"},
      {"a+b%2B", {.plusAsSpace = true}, "a b+"},
      {"%", {}, std::nullopt},
      {"%4", {}, std::nullopt},
      {"%4g", {}, std::nullopt},
      {"ok%", {.keepMalformed = true}, "ok%"},
      {"%zz%41", {.keepMalformed = true}, "%zzA"},
      {"%%41", {.keepMalformed = true}, "%A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(qs::text::percentDecode(c.in, c.options), c.want);
  }
}

TEST(Error, KindSurvivesWrapping) {
  using qs::Error;
  using qs::ErrorKind;
  EXPECT_EQ(Error().kind(), ErrorKind::other);
  EXPECT_EQ(Error::make("plain").kind(), ErrorKind::other);
  Error busy = Error::make(ErrorKind::busy, "timeout");
  // Two layers show that the kind passes through repeated wrapping and that the outermost prefix
  // comes first.
  Error wrapped = Error::wrap("open: ", Error::wrap("lock: ", busy));
  EXPECT_EQ(wrapped.kind(), ErrorKind::busy);
  EXPECT_EQ(wrapped.message(), "open: lock: timeout");
  EXPECT_TRUE(wrapped.is(busy));
}

}  // namespace
