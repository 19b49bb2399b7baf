/*
 * Supplies the shared working parts of the HTTP types: header look-up, reading bodies to their
 * end, the plain error reply and query strings. Headers are a plain list, so look-up and removal
 * scan it with equalFold and duplicates keep their order. The body loops call read() repeatedly,
 * because it may return fewer bytes than asked for and only 0 marks the end. queryEscape writes
 * the form that queryValue decodes.
 */
#include "http.h"

#include <algorithm>
#include <cctype>

#include "text.h"

namespace qs::http {

// ASCII case folding only, as field names are ASCII; std::tolower would cost a call (and
// a look at the locale) per character on every header look-up.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

// The new field goes to the end of the list. Neither argument may view this object's own strings,
// as del runs before they are copied.
void Headers::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) fields_.reserve(8);  // a typical head whole, in one allocation
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

// With n = 10 and reads of 4 and 6 bytes, `arrived` gets 4 and then 10, a running total. On an
// error the count is lost, though `buf` may already hold bytes.
Result<std::size_t> BodyReader::readFill(char* buf, std::size_t n, const std::function<void(std::size_t)>& arrived) {
  std::size_t have = 0;
  while (have < n) {
    auto r = read(buf + have, n - have);
    if (r.err) return r.err;
    if (r.value == 0) break;
    have += r.value;
    if (arrived) arrived(have);
  }
  return have;
}

Result<std::string> readAll(BodyReader& body, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto r = body.read(buf, sizeof buf);
    if (r.err) return r.err;
    if (r.value == 0) return out;
    // Checked before appending, so `out` never exceeds the limit. With a limit of 20000, reads of
    // 16384 and 3616 bytes pass, and one further byte is an error.
    if (out.size() + r.value > limit) return Error::make(ErrorKind::tooLarge, "body too large");
    out.append(buf, r.value);
  }
}

void errorReply(ResponseWriter& w, int status, std::string_view message) {
  auto& h = w.header();
  // A length set earlier for another body would not match this one. All header changes must come
  // before writeHeader sends them.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body += '\n';
  w.write(body);
}

// Names are compared after decoding, so `key` is passed unescaped. An empty result can mean an
// absent parameter or an empty value.
std::string queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto k = text::percentDecode(pair.substr(0, eq), {.plusAsSpace = true});
    if (!k || *k != key) continue;
    auto v = text::percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1),
                                 {.plusAsSpace = true});
    if (!v) continue;  // an undecodable pair is dropped, like a malformed one
    return *v;
  }
  return {};
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F: 0xC3 becomes %C3. A
  // literal '+' becomes %2B, which keeps it apart from a space.
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace qs::http
