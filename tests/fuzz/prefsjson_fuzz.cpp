// libFuzzer target: the preferences document check against a second JSON parser
// (nlohmann-json). The two must agree on every input, once the second is kept from the
// differences that are by design: the check refuses a byte order mark (nlohmann skips
// one) and is syntax only, so numbers of any size and lone surrogate escapes pass it
// (nlohmann refuses them). The input is rewritten for nlohmann so that these never
// arise: digit runs outside strings become at most two digits, of the same leading-zero
// kind; surrogate escapes inside strings become "\u0041". A NUL byte outside strings,
// which nlohmann takes for the end of the input (and this check refuses), becomes 0x01,
// which both refuse there.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "studio.h"

namespace {

void require(bool ok, const char* what, std::string_view text) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, int(text.size()), text.data());
    std::abort();
  }
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string forSecondParser(std::string_view s) {
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\' && i + 1 < s.size()) {
        out += c;
        c = s[++i];
        if (c == 'u' && i + 4 < s.size() && hex(s[i + 1]) && hex(s[i + 2]) && hex(s[i + 3]) && hex(s[i + 4]) &&
            (s[i + 1] == 'd' || s[i + 1] == 'D') &&
            std::string_view("89abcdefABCDEF").find(s[i + 2]) != std::string_view::npos) {
          out += "u0041";
          i += 4;
          continue;
        }
      }
      out += c;
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
      continue;
    }
    if (c == '\0') {  // nlohmann-json takes it for the end of the input
      out += '\x01';
      continue;
    }
    if (c >= '0' && c <= '9') {
      std::size_t end = i;
      while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
      out += c == '0' ? '0' : '1';
      if (end - i > 1) out += s[i + 1] == '0' ? '0' : '1';
      i = end - 1;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool ours = qs::isJsonObjectText(text);
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    require(!ours, "a byte order mark is refused", text);
    return 0;
  }
  const std::string rewritten = forSecondParser(text);
  const std::size_t first = rewritten.find_first_not_of(" \t\r\n");
  const bool theirs = nlohmann::json::accept(rewritten) && first != std::string::npos && rewritten[first] == '{';
  require(ours == theirs, ours ? "accepted here, refused by nlohmann-json" : "refused here, accepted by nlohmann-json",
          text);
  return 0;
}
