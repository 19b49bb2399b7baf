/*
 * Turns raw request text into checked values: a target into path, query and host, a Content-Length
 * into a number, a Range header into byte spans, a path into its cleaned form. The functions share
 * no state and report malformed input through their return value. Range numbers saturate in
 * parseNumber because a range end can be clamped to the file, while parseLength refuses an
 * oversized number outright.
 */
#include "request-parsing.h"

#include "http.h"
#include "text.h"

namespace qs::http {

namespace {

// Decimal digits; a number too large for 64 bits saturates (it is past any file's end).
std::optional<std::uint64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // The bound is tested before multiplying, so n never wraps. Once at UINT64_MAX it stays there,
    // but later characters must still be digits.
    n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
  }
  return n;
}

}  // namespace

std::optional<Target> parseTarget(std::string_view t) {
  Target out;
  if (t.empty()) return std::nullopt;
  if (t[0] != '/') {
    // absolute-form: scheme "://" authority [path]
    auto colon = t.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view scheme = t.substr(0, colon);
    if (!equalFold(scheme, "http") && !equalFold(scheme, "https")) return std::nullopt;
    t.remove_prefix(colon + 3);
    auto end = t.find_first_of("/?");
    out.host = std::string(t.substr(0, end));
    t = end == std::string_view::npos ? std::string_view{} : t.substr(end);
    if (t.empty() || t[0] == '?') {
      std::string rest = "/" + std::string(t);
      auto x = parseTarget(rest);
      if (x) x->host = out.host;
      return x;
    }
  }
  // The query is split off before decoding, so an escaped "?" stays in the path: "/a%3Fb?c" gives
  // path "/a?b" and query "c", itself left undecoded.
  auto q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) out.rawQuery = std::string(t.substr(q + 1));
  if (rawPath.find('%') == std::string_view::npos) {
    out.path.assign(rawPath);
    return out;
  }
  auto path = text::percentDecode(rawPath);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

std::optional<std::uint64_t> parseLength(std::string_view s) {
  // Eighteen digits stay below 10^18, so the loop below needs no overflow check.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// `out` must be empty on entry, since the final verdict tests it. Use it only after `ok`: a bad
// item leaves the ranges before it in place.
RangeResult parseRanges(std::string_view header, std::uint64_t size, std::vector<Range>& out) {
  header = text::trim(header);
  if (header.empty()) return RangeResult::none;
  auto eq = header.find('=');
  if (eq == std::string_view::npos) return RangeResult::invalid;
  if (!equalFold(text::trim(header.substr(0, eq)), "bytes")) return RangeResult::none;  // unknown unit: ignored
  std::string_view rangeList = header.substr(eq + 1);
  bool noOverlap = false;
  std::size_t count = 0;
  while (true) {
    auto comma = rangeList.find(',');
    std::string_view item = text::trim(rangeList.substr(0, comma));
    if (!item.empty()) {
      if (++count > kMaxRanges) return RangeResult::none;  // absurd: serve the whole file
      auto dash = item.find('-');
      if (dash == std::string_view::npos) return RangeResult::invalid;
      std::string_view first = text::trim(item.substr(0, dash)), last = text::trim(item.substr(dash + 1));
      Range r;
      if (first.empty()) {
        // suffix range: the last N bytes
        auto n = parseNumber(last);
        if (!n) return RangeResult::invalid;
        if (*n == 0 || size == 0) {
          noOverlap = true;
        } else {
          std::uint64_t len = std::min(*n, size);
          out.push_back({size - len, len});
        }
      } else {
        auto a = parseNumber(first);
        if (!a) return RangeResult::invalid;
        std::optional<std::uint64_t> b;
        if (!last.empty()) {
          b = parseNumber(last);
          if (!b || *b < *a) return RangeResult::invalid;
        }
        if (*a >= size) {
          noOverlap = true;
        } else {
          // Both ends are inclusive, and size is above *a here, so size - 1 cannot wrap. With size
          // 1000, "900-2000" ends at 999 and gives start 900, length 100.
          std::uint64_t end = b ? std::min(*b, size - 1) : size - 1;
          out.push_back({*a, end - *a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rangeList.remove_prefix(comma + 1);
  }
  // Unsatisfiable items are dropped as long as another one fits. A list of only empty items, as in
  // "bytes=", is invalid.
  if (out.empty()) return noOverlap ? RangeResult::noOverlap : RangeResult::invalid;
  return RangeResult::ok;
}

bool isCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string_view rest = p.substr(i + 1);
    if (rest.empty()) break;
    if (rest[0] == '/' || rest == "." || rest == ".." || rest.substr(0, 2) == "./" || rest.substr(0, 3) == "../")
      return false;
  }
  return true;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/a/./b//../c/" becomes "/a/c/"
      // and "/.." becomes "/".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

}  // namespace qs::http
