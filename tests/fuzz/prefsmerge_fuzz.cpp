// libFuzzer target: the merge of a preferences change into the stored document, against a
// merge of the same two documents read by a second JSON parser (nlohmann-json). The input
// is the stored text and the change, split at the first NUL byte. When both are JSON
// objects the merged text must be one too, and read back it must equal the second
// parser's merge: objects under the same name merged, anything else replaced, a name
// given twice counting with its last value, and below 32 levels of nesting the change
// taken whole. Inputs that nlohmann-json refuses (lone surrogates) are skipped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "preferences-merge.h"
#include "studio.h"

namespace {

void require(bool ok, const char* what, std::string_view a, std::string_view b) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n%.*s\n---\n%.*s\n", what, int(a.size()), a.data(), int(b.size()),
                 b.data());
    std::abort();
  }
}

nlohmann::json expected(const nlohmann::json& stored, const nlohmann::json& change, int depth) {
  if (depth > 32 || !stored.is_object() || !change.is_object()) return change;
  nlohmann::json out = stored;
  for (auto it = change.begin(); it != change.end(); ++it) {
    auto at = out.find(it.key());
    out[it.key()] = at == out.end() ? it.value() : expected(*at, it.value(), depth + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto split = text.find('\0');
  if (split == std::string_view::npos) return 0;
  const std::string_view stored = text.substr(0, split), change = text.substr(split + 1);
  if (!qs::isJsonObjectText(stored) || !qs::isJsonObjectText(change)) return 0;
  nlohmann::json a, b;
  try {
    a = nlohmann::json::parse(stored);
    b = nlohmann::json::parse(change);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  const std::string merged = qs::mergeDocument(stored, change);
  require(qs::isJsonObjectText(merged), "the merge is a JSON object", stored, change);
  nlohmann::json back;
  try {
    back = nlohmann::json::parse(merged);
  } catch (const nlohmann::json::exception&) {
    require(false, "the merge reads back", merged, change);
  }
  require(back == expected(a, b, 0), "the merge matches the second parser's", merged, change);
  return 0;
}
