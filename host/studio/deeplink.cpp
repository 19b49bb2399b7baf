/*
 * Turns a command-line argument into a Game id, and that into the address of the page to open. The
 * argument is first parsed strictly as a whole URI reference, cutting pieces off one view in a
 * fixed order: scheme, fragment, query, authority, and what remains is the path. Only then are
 * scheme, host and port compared and the path decoded and tested as an id. A failure at any step
 * ends in an empty id, which leaves the page address as it was.
 */
#include "deeplink.h"

#include <optional>

#include "text.h"

namespace qs {
namespace {

constexpr std::string_view kScheme = "quarro-studio";
constexpr std::string_view kHost = "game";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return text::hexValue(c) >= 0; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
// True when `s` consists of characters for which `allowed` holds and well-formed
// percent escapes.
template <class Allowed>
bool validEscaped(std::string_view s, Allowed allowed) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" at the end is refused, while "%41" passes and
      // the loop steps over its digits.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

// The percent sign is missing here because validEscaped handles escapes before it asks this test.
bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

struct Uri {
  std::string scheme;  // lower-cased; empty for a relative reference
  bool hasAuthority = false;
  std::string host;  // as written, without user information and port
  bool hasPort = false;
  std::string path;  // still escaped
};

bool validIpLiteral(std::string_view inner) {
  if (inner.empty()) return false;
  if (inner[0] == 'v' || inner[0] == 'V') {  // IPvFuture
    size_t i = 1;
    while (i < inner.size() && isHex(inner[i])) i++;
    // Needs at least one hexadecimal digit, then a dot, then at least one more character: "v1.a"
    // passes, "v.a" and "v1." do not.
    if (i == 1 || i >= inner.size() || inner[i] != '.' || i + 1 == inner.size()) return false;
    for (i++; i < inner.size(); i++)
      if (!isUnreserved(inner[i]) && !isSubDelim(inner[i]) && inner[i] != ':') return false;
    return true;
  }
  // IPv6 address: hexadecimal groups and colons, possibly ending in a dotted IPv4 part.
  // The host is compared with "game" afterwards, so a coarse check is enough here.
  if (inner.find(':') == std::string_view::npos) return false;
  for (char c : inner)
    if (!isHex(c) && c != ':' && c != '.') return false;
  return true;
}

// An RFC 3986 URI reference; nullopt on a syntax error.
std::optional<Uri> parseUriReference(std::string_view s) {
  Uri u;
  // Scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":" before any "/", "?" or "#".
  size_t colon = s.find_first_of(":/?#");
  // The search stops at the first of the four delimiters, so a colon further on is no scheme end:
  // in "a/b:c" the slash comes first and the text is read as a relative reference.
  if (colon != std::string_view::npos && s[colon] == ':' && colon > 0) {
    std::string_view scheme = s.substr(0, colon);
    if (!isAlpha(scheme[0])) return std::nullopt;
    for (char c : scheme) {
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
      u.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    s.remove_prefix(colon + 1);
  } else if (colon == 0 && !s.empty() && s[0] == ':') {
    return std::nullopt;  // a relative path may not start with ':'
  }

  // Fragment and query.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    // The fragment goes before the query is looked for, because it may itself contain '?':
    // "p?a#b?c" has the query "a" and the fragment "b?c". Both are checked and then dropped, so a
    // link that carries them still gives its id.
    auto fragmentOk = [](char c) { return isPchar(c) || c == '/' || c == '?'; };
    if (!validEscaped(s.substr(hash + 1), fragmentOk)) return std::nullopt;
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    auto queryOk = [](char c) { return isPchar(c) || c == '/' || c == '?'; };
    if (!validEscaped(s.substr(q + 1), queryOk)) return std::nullopt;
    s = s.substr(0, q);
  }

  // Authority.
  if (s.substr(0, 2) == "//") {
    u.hasAuthority = true;
    s.remove_prefix(2);
    size_t end = s.find('/');
    std::string_view authority = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    // Splitting at the last '@' leaves an earlier one in the user part, where userOk refuses it:
    // "a@b@game" is a syntax error, "a@game" has the host "game".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      auto userOk = [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; };
      if (!validEscaped(authority.substr(0, at), userOk)) return std::nullopt;
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos || !validIpLiteral(authority.substr(1, close - 1))) return std::nullopt;
      host = authority.substr(0, close + 1);
      authority.remove_prefix(close + 1);
      if (!authority.empty() && authority[0] != ':') return std::nullopt;
    } else {
      size_t portColon = authority.find(':');
      host = authority.substr(0, portColon);
      // From here on authority holds only what follows the host, either nothing or a colon and the
      // port: "game:80" leaves ":80".
      authority = portColon == std::string_view::npos ? std::string_view{} : authority.substr(portColon);
      auto regNameOk = [](char c) { return isUnreserved(c) || isSubDelim(c); };
      if (!validEscaped(host, regNameOk)) return std::nullopt;
    }
    if (!authority.empty()) {  // ":" port
      // A bare colon counts as a port too, so "game:" parses but is no studio link.
      u.hasPort = true;
      for (char c : authority.substr(1))
        if (!isDigit(c)) return std::nullopt;
    }
    u.host = std::string(host);
  } else if (u.scheme.empty()) {
    // A relative path's first segment may not contain ':'.
    std::string_view first = s.substr(0, s.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }

  auto pathOk = [](char c) { return isPchar(c) || c == '/'; };
  if (!validEscaped(s, pathOk)) return std::nullopt;
  u.path = std::string(s);
  return u;
}

// Exactly 32 digits or lower-case letters a to f; such a text can go into a query without
// escaping.
bool isGameId(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

}  // namespace

std::string deepLinkGameId(std::string_view link) {
  std::optional<Uri> u = parseUriReference(link);
  if (!u || u->scheme != kScheme || !u->hasAuthority || u->host != kHost || u->hasPort) return {};
  // Decoding comes after the parse, so an escaped character cannot act as a delimiter. A path that
  // fails to decode becomes empty, which isGameId refuses.
  std::string path = text::percentDecode(u->path).value_or(std::string());
  std::string_view id = path;
  // Only one slash is taken off; a second one, or one after the id, makes the text too long for an
  // id.
  if (!id.empty() && id[0] == '/') id.remove_prefix(1);
  return isGameId(id) ? std::string(id) : std::string{};
}

std::string pageAddress(const std::string& studioUrl, const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return studioUrl;
  std::string id = deepLinkGameId(arguments[0]);
  return id.empty() ? studioUrl : studioUrl + "?game=" + id;
}

}  // namespace qs
