/*
 * Feeds link texts to qs::deepLinkGameId and argument lists to qs::pageAddress, and compares the
 * strings that come back. A table supplies the links, with an empty id standing for refusal, so
 * one loop checks accepted and refused links alike. Raw bytes and megabyte-sized input then go
 * through the same function. The last test moves from program arguments to the page's URL, where a
 * link contributes its id and nothing else of its text.
 */
#include "deeplink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Thirty-two lowercase hex digits: one digit fewer or more, or A to F in capitals, gives no id in
// the cases below.
const std::string kId = "0123456789abcdef0123456789abcdef";

struct LinkCase {
  const char* name;
  std::string link;
  std::string id;  // expected; empty: no deep link
};

// The id is judged after percent-decoding: %30 is '0' and completes the 31 digits behind it, %66
// is 'f', but %41 is 'A' and fails as a capital. The scheme matches in either case, while the host
// must be exactly "game" in lower case. Query and fragment don't affect the id, yet their escapes
// must be well formed: "?x=1&y=%41" passes and "?%g1" refuses the whole link.
std::vector<LinkCase> linkCases() {
  const std::string link = "quarro-studio://game/" + kId;
  return {
      {"plain", link, kId},
      {"scheme in capitals", "QUARRO-STUDIO://game/" + kId, kId},
      {"scheme in mixed case", "Quarro-Studio://game/" + kId, kId},
      {"query and fragment ignored", link + "?x=1&y=%41#top", kId},
      {"empty query and fragment", link + "?#", kId},
      {"percent-encoded digit", "quarro-studio://game/%30123456789abcdef0123456789abcdef", kId},
      {"percent-encoded in capitals", "quarro-studio://game/%4123456789abcdef0123456789abcdef", ""},
      {"percent-encoded letter", "quarro-studio://game/0123456789abcde%660123456789abcdef", kId},
      {"encoded slash before id", "quarro-studio://game/%2F" + kId, ""},
      {"user information is not the host", "quarro-studio://someone@game/" + kId, kId},
      {"user and password", "quarro-studio://a:b@game/" + kId, kId},
      {"user information named game", "quarro-studio://game@elsewhere/" + kId, ""},

      {"host in capitals", "quarro-studio://GAME/" + kId, ""},
      {"host percent-encoded", "quarro-studio://%67ame/" + kId, ""},
      {"port", "quarro-studio://game:80/" + kId, ""},
      {"empty port", "quarro-studio://game:/" + kId, ""},
      {"bad port", "quarro-studio://game:x/" + kId, ""},
      {"empty host", "quarro-studio:///" + kId, ""},
      {"no authority", "quarro-studio:/" + kId, ""},
      {"opaque", "quarro-studio:game/" + kId, ""},
      {"IPv6 host", "quarro-studio://[::1]/" + kId, ""},
      {"IPv6 host with port", "quarro-studio://[::1]:8/" + kId, ""},
      {"unclosed IPv6 host", "quarro-studio://[::1/" + kId, ""},
      {"bracketed name", "quarro-studio://[game]/" + kId, ""},
      {"other host", "quarro-studio://games/" + kId, ""},
      {"other scheme", "http://game/" + kId, ""},
      {"longer scheme", "quarro-studio-x://game/" + kId, ""},

      {"trailing slash", link + "/", ""},
      {"double slash", "quarro-studio://game//" + kId, ""},
      {"31 digits", link.substr(0, link.size() - 1), ""},
      {"33 digits", link + "0", ""},
      {"upper-case digits", "quarro-studio://game/0123456789ABCDEF0123456789ABCDEF", ""},
      {"no path", "quarro-studio://game", ""},
      {"encoded NUL", link + "%00", ""},

      {"malformed escape", "quarro-studio://game/%zz" + kId, ""},
      {"truncated escape", link + "%4", ""},
      {"lone percent", link + "%", ""},
      {"bad escape in query", link + "?%g1", ""},
      {"bad escape in fragment", link + "#%", ""},
      {"space", "quarro-studio://game/ " + kId, ""},
      {"leading space", " " + link, ""},
      {"embedded NUL", link + std::string(1, '\0'), ""},
      {"non-ASCII", "quarro-studio://g\xc3\xa4me/" + kId, ""},

      {"empty", "", ""},
      {"id alone", kId, ""},
      {"relative path", "game/" + kId, ""},
      {"network-path reference", "//game/" + kId, ""},
      {"colon first", ":" + kId, ""},
      {"scheme starting with a digit", "1quarro-studio://game/" + kId, ""},
      {"option-like", "--game=" + kId, ""},
      {"Windows path", "C:\\Users\\me\\game.qrro", ""},
  };
}

TEST(DeepLink, GameIdOfLink) {
  for (const LinkCase& c : linkCases()) EXPECT_EQ(qs::deepLinkGameId(c.link), c.id) << c.name << ": " << c.link;
}

TEST(DeepLink, AnyBytesGiveNoLink) {
  std::string all;
  // The counter is an int because a char could never reach 256, and the loop would not end.
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  EXPECT_EQ(qs::deepLinkGameId(all), "");
  // Behind a valid prefix the same bytes land in the path, whereas alone they fail to form even a
  // scheme.
  EXPECT_EQ(qs::deepLinkGameId("quarro-studio://game/" + all), "");

  // Huge arguments: a valid prefix with a long path, and a long run of escapes.
  const std::string huge(8 << 20, 'a');
  // 'a' is itself a hex digit, so these 8 MiB can be refused for their length but not for their
  // characters.
  EXPECT_EQ(qs::deepLinkGameId("quarro-studio://game/" + huge), "");
  std::string escapes;
  // %61 decodes to 'a': 3 MiB of text become 1,048,576 acceptable digits, again too many for an
  // id.
  for (int i = 0; i < (1 << 20); i++) escapes += "%61";
  EXPECT_EQ(qs::deepLinkGameId("quarro-studio://game/" + escapes), "");
  // Here the length sits before the colon, in the place of the scheme.
  EXPECT_EQ(qs::deepLinkGameId(huge + ":" + huge), "");
}

// The address gains "?game=" and the id when there is exactly one argument and it is a deep link;
// otherwise the URL comes back unchanged, even for two identical links. In "link with query" the
// link's own game=ffff must not reach the page.
TEST(DeepLink, PageAddress) {
  const std::string url = "http://127.0.0.1:4000/" + std::string(48, 'a') + "/";
  const std::string link = "quarro-studio://game/" + kId;
  struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string address;
  } cases[] = {
      {"no argument", {}, url},
      {"one link", {link}, url + "?game=" + kId},
      {"link with query", {link + "?game=ffff"}, url + "?game=" + kId},
      {"link and a second argument", {link, "x"}, url},
      {"two links", {link, link}, url},
      {"one non-link", {"hello"}, url},
      {"one empty argument", {""}, url},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::pageAddress(url, c.arguments), c.address) << c.name;
}

}  // namespace
