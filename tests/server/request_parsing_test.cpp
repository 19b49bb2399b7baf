/*
 * Checks the request parsers as pure functions: tables of inputs run through target, length, range
 * and path parsing, and each result is compared with the expected one. No server or socket is
 * involved, and the cases share no state. Malformed input has to come back as an empty optional or
 * a distinct range result. Each row is traced by its input, so a failure names the row that broke.
 */
#include "request-parsing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qs::http;

TEST(ParseTarget, Forms) {
  struct Case {
    const char* target;
    std::optional<Target> want;  // nullopt: refused
  };
  // Origin-form targets leave the host unset, while absolute ones fill it and get "/" when they
  // have no path. Escapes are decoded in the path only, so "/a%20b/%2F" ends in two slashes, and a
  // broken escape there refuses the target.
  const Case cases[] = {
      {"/", Target{"/", "", std::nullopt}},
      {"/a/b?x=1&y", Target{"/a/b", "x=1&y", std::nullopt}},
      {"/?", Target{"/", "", std::nullopt}},
      {"/a%20b/%2F", Target{"/a b//", "", std::nullopt}},
      {"/a?%zz", Target{"/a", "%zz", std::nullopt}},  // the query is kept raw
      {"http://127.0.0.1:8/p?q", Target{"/p", "q", "127.0.0.1:8"}},
      {"HTTPS://h", Target{"/", "", "h"}},
      {"http://h?q", Target{"/", "q", "h"}},
      {"", std::nullopt},
      {"*", std::nullopt},
      {"a/b", std::nullopt},
      {"ftp://h/p", std::nullopt},
      {"/a%2", std::nullopt},
      {"/a%g0", std::nullopt},
      {"/%", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = parseTarget(c.target);
    // Must be an ASSERT: the comparisons below dereference both optionals, which is valid only
    // once they agree on having a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->path, c.want->path);
    EXPECT_EQ(got->rawQuery, c.want->rawQuery);
    EXPECT_EQ(got->host, c.want->host);
  }
}

TEST(ParseLength, DigitsOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // The limit is on digits, not on value: 10^18 would still fit in 64 bits but is refused, and
  // eighteen nines pass.
  const Case cases[] = {
      {"0", 0},
      {"16384", 16384},
      {"999999999999999999", 999999999999999999ull},
      {"1000000000000000000", std::nullopt},  // 19 digits
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1,2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseLength(c.text), c.want);
  }
}

TEST(ParseRanges, ByteRangesOfATenByteFile) {
  struct Case {
    std::string header;
    RangeResult want;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // start, length
  };
  // Ends past the file are clamped: "5-99" covers bytes 5 to 9, so length 5, and "-30" becomes all
  // ten. An unsatisfiable range is dropped if another one fits, but one malformed item invalidates
  // the whole header.
  const std::vector<Case> cases = {
      {"", RangeResult::none, {}},
      {"items=0-1", RangeResult::none, {}},
      {"bytes=0-0", RangeResult::ok, {{0, 1}}},
      {"bytes=2-", RangeResult::ok, {{2, 8}}},
      {"bytes=-3", RangeResult::ok, {{7, 3}}},
      {"bytes=-30", RangeResult::ok, {{0, 10}}},
      {"bytes=5-99", RangeResult::ok, {{5, 5}}},
      {" BYTES = 0-1 , 4-4 ,", RangeResult::ok, {{0, 2}, {4, 1}}},
      {"bytes=99999999999999999999999-", RangeResult::noOverlap, {}},
      {"bytes=10-", RangeResult::noOverlap, {}},
      {"bytes=-0", RangeResult::noOverlap, {}},
      {"bytes=10-12, 3-3", RangeResult::ok, {{3, 1}}},
      {"bytes", RangeResult::invalid, {}},
      {"bytes=", RangeResult::invalid, {}},
      {"bytes=5", RangeResult::invalid, {}},
      {"bytes=3-2", RangeResult::invalid, {}},
      {"bytes=a-b", RangeResult::invalid, {}},
      {"bytes=-", RangeResult::invalid, {}},
      {"bytes=0-1,x", RangeResult::invalid, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<Range> out;
    EXPECT_EQ(parseRanges(c.header, 10, out), c.want);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& r : out) got.emplace_back(r.start, r.length);
    // Ranges are compared only on success; what the other results leave in the vector is not
    // pinned down.
    if (c.want == RangeResult::ok) EXPECT_EQ(got, c.ranges);
  }
}

TEST(ParseRanges, TooManyRangesServeTheWholeFile) {
  std::string many = "bytes=0-0";
  // With the first range this makes kMaxRanges + 1, one over the cap, though each range fits the
  // file.
  for (std::size_t i = 0; i < kMaxRanges; ++i) many += ",0-0";
  std::vector<Range> out;
  EXPECT_EQ(parseRanges(many, 10, out), RangeResult::none);
}

TEST(ParseRanges, EmptyFileHasNoSatisfiableRange) {
  std::vector<Range> out;
  EXPECT_EQ(parseRanges("bytes=0-", 0, out), RangeResult::noOverlap);
  // A suffix range, clamped for a non-empty file, has nothing to cover here.
  EXPECT_EQ(parseRanges("bytes=-5", 0, out), RangeResult::noOverlap);
}

TEST(CleanPath, RedirectTargets) {
  struct Case {
    const char* path;
    bool clean;
    const char* cleaned;
  };
  // A trailing slash survives cleaning, and ".." at the root stays there: "/../../a" gives "/a".
  const Case cases[] = {
      {"/", true, "/"},        {"/a/b", true, "/a/b"},     {"/a/b/", true, "/a/b/"},  {"/a..b/.c", true, "/a..b/.c"},
      {"//a", false, "/a"},    {"/a//b/", false, "/a/b/"}, {"/./a", false, "/a"},     {"/a/.", false, "/a"},
      {"/a/./", false, "/a/"}, {"/a/../b", false, "/b"},   {"/../../a", false, "/a"}, {"/a/..", false, "/"},
      {"/..", false, "/"},     {"", false, "/"},           {"a", false, "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isCleanPath(c.path), c.clean);
    EXPECT_EQ(cleanPath(c.path), c.cleaned);
  }
}

}  // namespace
