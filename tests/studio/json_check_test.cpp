// The one-pass JSON check: what it accepts, the outline of members it notes, and the same
// answers while the text arrives in pieces from another thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "json-check.h"

namespace {

using qs::json_text::Member;

std::string outlineText(const std::vector<Member>& outline) {
  std::string out;
  for (const Member& m : outline)
    out += std::to_string(m.parent) + ":" + std::string(m.name) + "=" + std::string(m.value) + " ";
  return out;
}

// Checks `text` while another thread puts it into `buffer`, `piece` bytes at a time.
bool checkArriving(const std::string& text, std::size_t piece, std::string& buffer, std::vector<Member>& outline) {
  buffer.assign(text.size(), '\0');
  qs::json_text::Arrival arrival;
  std::thread writer([&] {
    for (std::size_t at = 0; at < text.size(); at += piece) {
      std::size_t n = std::min(piece, text.size() - at);
      std::memcpy(buffer.data() + at, text.data() + at, n);
      arrival.add(at + n);
      std::this_thread::sleep_for(std::chrono::microseconds(100));  // so that the check waits for each piece
    }
    arrival.end();
  });
  bool valid = qs::json_text::checkObject(buffer, &outline, &arrival);
  writer.join();
  return valid;
}

TEST(JsonCheck, ValidityAndOutlineAreTheSameWholeOrArriving) {
  struct Case {
    std::string text;
    bool valid;
    std::string outline;  // for valid texts
  } cases[] = {
      {R"({"a":1,"b":{"c":[1,{"deep":2}],"d":"x\"y"},"e":{},"f":[{"g":1}]})", true,
       R"(-1:a=1 -1:b={"c":[1,{"deep":2}],"d":"x\"y"} 1:c=[1,{"deep":2}] 1:d="x\"y" -1:e={} -1:f=[{"g":1}] )"},
      {" { \"a\" : true , \"b\" : { \"c\" : null } } \n", true, "-1:a=true -1:b={ \"c\" : null } 1:c=null "},
      {"{\"\\u00e9\\n\":-0.5e+3,\"\xC3\xA9\":\"\xF0\x9F\x98\x80\"}", true,
       "-1:\\u00e9\\n=-0.5e+3 -1:\xC3\xA9=\"\xF0\x9F\x98\x80\" "},
      {"{}", true, ""},
      {"", false, ""},
      {"[]", false, ""},
      {"{\"a\":1}x", false, ""},
      {"{\"a\":1", false, ""},
      {"{\"a\":01}", false, ""},
      {"{\"a\":1.}", false, ""},
      {"{\"a\":tru}", false, ""},
      {"{\"a\":\"\\q\"}", false, ""},
      {"{\"a\":\"\\u12g4\"}", false, ""},
      {"{\"a\":\"\t\"}", false, ""},
      {"{\"a\":\"\xC0\xAF\"}", false, ""},      // overlong
      {"{\"a\":\"\xED\xA0\x80\"}", false, ""},  // surrogate
      {"{\"a\":\"abc", false, ""},
      {"{\"a\":[1,]}", false, ""},
      {"{\"a\" 1}", false, ""},
      {"{\"a\":1,}", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Member> whole;
    EXPECT_EQ(qs::json_text::checkObject(c.text, &whole), c.valid);
    if (c.valid) EXPECT_EQ(outlineText(whole), c.outline);
    for (std::size_t piece : {1, 3, 64}) {
      SCOPED_TRACE(piece);
      std::string buffer;
      std::vector<Member> arriving;
      EXPECT_EQ(checkArriving(c.text, piece, buffer, arriving), c.valid);
      if (c.valid) EXPECT_EQ(outlineText(arriving), c.outline);
    }
  }
}

}  // namespace

namespace {

// The whole check of `text` when the part from `from` on is checked on its own, guessing
// that it starts inside an array element, and the first check takes that on when it can.
bool checkSplit(const std::string& text, std::size_t from, std::vector<Member>& outline, bool& adopted) {
  qs::json_text::ObjectCheck first(text, &outline);
  auto later = qs::json_text::ObjectCheck::inArrayElement(text, from);
  later.add(text.size());
  if (!first.add(from)) return false;
  adopted = first.adopt(later);
  return first.end();
}

TEST(JsonCheck, ASplitCheckAnswersAsTheWholeCheckWhereverItIsSplit) {
  struct Case {
    std::string text;
    bool adoptedSomewhere;  // a split whose guess holds
  } cases[] = {
      {R"({"p":{"l":[{"a":1},{"b":[1,{"c":2}]},{"d":"x"}],"m":{"e":3}},"q":4})", true},
      {R"({"p":{"l":[{"a":1},{"b":01}]}})", false},            // invalid in the later part
      {R"({"p":{"l":[{"a":1},{"b":2}}}})", true},              // the array closed as an object
      {R"({"p":{"l":[{"s":"a},{"b":1}]}})", false},            // "},{" in a string: invalid text
      {R"({"p":{"l":[{"s":"a},{\"b\":1"},{"t":1}]}})", true},  // ... in a valid one
      {R"({"l":[{"a":1},{"b":2}],"m":{}})", false},            // too shallow to take on
      {R"({"p":{"l":[{"a":1},{"b":2}]}}  x)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Member> whole;
    const bool valid = qs::json_text::checkObject(c.text, &whole);
    bool anyAdopted = false;
    int splits = 0;
    for (std::size_t from = 0;;) {
      from = qs::json_text::ObjectCheck::elementStart(c.text, from, c.text.size());
      if (from == c.text.size()) break;
      SCOPED_TRACE(from);
      ++splits;
      std::vector<Member> split;
      bool adopted = false;
      EXPECT_EQ(checkSplit(c.text, from, split, adopted), valid);
      if (valid) EXPECT_EQ(outlineText(split), outlineText(whole));
      anyAdopted = anyAdopted || adopted;
    }
    EXPECT_GT(splits, 0);
    EXPECT_EQ(anyAdopted, c.adoptedSomewhere);
  }
}

}  // namespace
