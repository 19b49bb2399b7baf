// Request parsing that needs no socket: the request target, Content-Length, byte ranges
// and path cleaning. Pure functions, so each can be tested with a table of cases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs::http {

struct Target {
  std::string path;                 // percent-decoded
  std::string rawQuery;             // without '?'
  std::optional<std::string> host;  // from an absolute-form target
};

// An origin-form ("/a?b") or absolute-form ("http://host/a") request target; nullopt for
// any other form or a malformed percent escape in the path.
std::optional<Target> parseTarget(std::string_view t);

// A Content-Length value: 1 to 18 decimal digits, nothing else.
std::optional<std::uint64_t> parseLength(std::string_view s);

struct Range {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class RangeResult { none, ok, invalid, noOverlap };

// More ranges than this in one request are ignored (the whole file is served).
inline constexpr std::size_t kMaxRanges = 100;

// RFC 9110 byte ranges of a file of `size` bytes, appended to `out`. `none` when there is
// nothing to honour (no header, another unit).
RangeResult parseRanges(std::string_view header, std::uint64_t size, std::vector<Range>& out);

// True when `p` is rooted and has no empty, "." or ".." segment (a final "/" is fine).
bool isCleanPath(std::string_view p);

// Go's path.Clean for a rooted path, keeping a final "/" (the cleaned form that the
// server redirects to).
std::string cleanPath(std::string_view p);

}  // namespace qs::http
