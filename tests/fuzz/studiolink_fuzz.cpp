// libFuzzer target: any text as the studio's command-line argument. The link parser never
// fails; a Game id it finds is 32 lower-case hexadecimal digits of a "quarro-studio:"
// link, and the page address takes it only as the one argument.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "deeplink.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool lowerHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string link(reinterpret_cast<const char*>(data), size);
  const std::string id = qs::deepLinkGameId(link);
  if (!id.empty()) {
    require(id.size() == 32 && lowerHex(id), "a Game id is 32 lower-case hexadecimal digits");
    std::string scheme = link.substr(0, 14);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    require(scheme == "quarro-studio:", "only a quarro-studio link names a Game");
  }
  const std::string base = "http://127.0.0.1:1/" + std::string(48, 'a') + "/";
  require(qs::pageAddress(base, {link}) == (id.empty() ? base : base + "?game=" + id), "the page address");
  require(qs::pageAddress(base, {link, link}) == base, "two arguments: no Game");
  return 0;
}
