/*
 * Splices a change into stored JSON text by copying byte ranges, so no tree is built and untouched
 * parts come out as they were. mergeDocument starts merge at depth 0; merge has readObject find
 * the members of both objects as offsets, copies stored text up to each value the change names,
 * and calls itself on that pair of values. Names are compared after decodeString, while the output
 * uses them as written. Separately, documentTag hashes a document into a quoted tag, and
 * tagMatches looks for that tag in a comma-separated list.
 */
#include "preferences-merge.h"

#include "json-text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace qs {
namespace {

// Deeper objects of a change replace the stored value whole: the merge recurses once per
// level, and this keeps its depth small on any thread.
constexpr int kMostDepth = 32;

using json_text::skipSpace;
using json_text::skipString;
using json_text::skipValue;
using json_text::space;

// The lead byte tells the length and each later byte carries six bits: 0x20AC gives E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// The text of a string token (quotes included), escapes decoded; a lone surrogate
// becomes U+FFFD, as JSON readers in browsers read it.
std::string decodeString(std::string_view token) {
  std::string out;
  auto hex4 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = token[at + k];
      // Setting bit 0x20 folds A-F onto a-f, so 'B' and 'b' both give 11.
      v = v * 16 + std::uint32_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  for (std::size_t i = 1; i + 1 < token.size(); ++i) {
    char c = token[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = token[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t cp = hex4(i + 1);
        i += 4;
        // Here i is on the last hex digit, so a second escape would end at i + 6, still before the
        // closing quote.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < token.size() && token[i + 1] == '\\' && token[i + 2] == 'u') {
          std::uint32_t lo = hex4(i + 3);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        appendUtf8(out, cp);
        break;
      }
      default:
        out += e;  // '"', '\\', '/'
    }
  }
  return out;
}

// The offsets and nameToken refer to the text given to readObject, which must outlive the member.
struct Member {
  std::string name;            // decoded
  std::string_view nameToken;  // as written
  std::size_t valueBegin = 0, valueEnd = 0;
};

// The members of the object that starts at s[at] (after spacing), and where it closes.
bool readObject(std::string_view s, std::size_t at, std::vector<Member>& members, std::size_t& close) {
  std::size_t i = skipSpace(s, at);
  if (i >= s.size() || s[i] != '{') return false;
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] != '}') {
    Member m;
    std::size_t end = skipString(s, i);
    m.nameToken = s.substr(i, end - i);
    m.name = decodeString(m.nameToken);
    i = skipSpace(s, end);
    i = skipSpace(s, i + 1);  // the colon
    m.valueBegin = i;
    m.valueEnd = skipValue(s, i);
    members.push_back(std::move(m));
    i = skipSpace(s, members.back().valueEnd);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  close = i;
  return i < s.size();
}

// Values that are not both objects fail readObject, and the change's text then wins whole; a null
// is stored like any other value and removes nothing. With {"a":1, "b":2 } stored and
// {"b":3,"c":4} as the change, the loop copies up to the 2 and writes 3, then ,"c":4 is added and
// the rest copied: {"a":1, "b":3,"c":4 }.
std::string merge(std::string_view stored, std::string_view change, int depth) {
  std::vector<Member> ours, theirs;
  std::size_t ourClose = 0, theirClose = 0;
  if (depth > kMostDepth || !readObject(change, 0, theirs, theirClose) || !readObject(stored, 0, ours, ourClose))
    return std::string(change);
  // A name given twice counts with its last value, as JSON readers take it.
  auto last = [&](const std::string& name) -> const Member* {
    for (auto it = theirs.rbegin(); it != theirs.rend(); ++it)
      if (it->name == name) return &*it;
    return nullptr;
  };
  std::string out;
  std::size_t from = 0;
  for (const Member& m : ours) {
    const Member* c = last(m.name);
    if (!c) continue;
    out.append(stored.substr(from, m.valueBegin - from));
    out += merge(stored.substr(m.valueBegin, m.valueEnd - m.valueBegin),
                 change.substr(c->valueBegin, c->valueEnd - c->valueBegin), depth + 1);
    from = m.valueEnd;
  }
  // New members go after the last stored one, before any spacing that closes the object.
  std::size_t insertAt = ours.empty() ? ourClose : ours.back().valueEnd;
  out.append(stored.substr(from, insertAt - from));
  bool first = ours.empty();
  std::vector<std::string> added;
  for (std::size_t k = 0; k < theirs.size(); ++k) {
    const Member& c = theirs[k];
    // Comparing addresses skips the earlier entries of a repeated name, so it is added once, with
    // its last value.
    if (last(c.name) != &c) continue;
    if (std::any_of(ours.begin(), ours.end(), [&](const Member& m) { return m.name == c.name; })) continue;
    if (!first) out += ',';
    first = false;
    out.append(c.nameToken);
    out += ':';
    out.append(change.substr(c.valueBegin, c.valueEnd - c.valueBegin));
  }
  out.append(stored.substr(insertAt));
  return out;
}

}  // namespace

std::string mergeDocument(std::optional<std::string_view> stored, std::string_view change) {
  // An absent document counts as an empty object, so a repeated name in the change is still
  // reduced to one member.
  return merge(stored ? *stored : std::string_view("{}"), change, 0);
}

std::string documentTag(std::string_view document) {
  std::uint64_t h = 14695981039346656037ull;  // 64-bit FNV-1a
  // Unsigned, because a sign-extended byte above 0x7F would also flip the upper bits of the hash.
  for (unsigned char c : document) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char text[24];
  std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(h));
  return text;
}

bool tagMatches(std::string_view ifMatch, std::string_view tag) {
  std::size_t i = 0;
  while (i <= ifMatch.size()) {
    std::size_t comma = ifMatch.find(',', i);
    if (comma == std::string_view::npos) comma = ifMatch.size();
    std::string_view one = ifMatch.substr(i, comma - i);
    while (!one.empty() && space(one.front())) one.remove_prefix(1);
    while (!one.empty() && space(one.back())) one.remove_suffix(1);
    // The quotes are part of the comparison, so a weak tag, with W/ before the quote, does not
    // match.
    if (one == "*" || one == tag) return true;
    i = comma + 1;
  }
  return false;
}

}  // namespace qs
