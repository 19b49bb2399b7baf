/*
 * Renames a damaged file to a numbered name beside it, then deletes the oldest surplus copies. The
 * folder itself is the record of earlier copies: each attempt lists it again, and the highest
 * number found decides the next name. A second listing follows the rename, so that the new copy
 * counts towards the limit.
 */
#include "damaged-copies.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "system.h"

namespace qs {
namespace {

namespace fs = std::filesystem;

constexpr int kMostTries = 16;  // names taken meanwhile by another studio

// Paths are UTF-8 text on every platform.
fs::path pathOf(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

std::string textOf(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// The number of a copy's name (".damaged" is 0, ".damaged.N" is N), or -1.
long copyNumber(std::string_view name, std::string_view base) {
  const std::string_view tail = ".damaged";
  if (name.size() < base.size() + tail.size() || name.substr(0, base.size()) != base ||
      name.substr(base.size(), tail.size()) != tail)
    return -1;
  std::string_view rest = name.substr(base.size() + tail.size());
  if (rest.empty()) return 0;
  // At most nine digits pass, so n cannot overflow even a 32-bit long. A leading zero is refused:
  // ".damaged.7" counts, ".damaged.07" and ".damaged.0" do not.
  if (rest.size() < 2 || rest.size() > 10 || rest[0] != '.' || rest[1] == '0') return -1;
  long n = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

struct Copy {
  long number;
  fs::path path;
  bool regular;
};

std::vector<Copy> copiesOf(const fs::path& file) {
  std::vector<Copy> out;
  std::error_code ec;
  const std::string base = textOf(file.filename());
  for (fs::directory_iterator it(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    long n = copyNumber(textOf(it->path().filename()), base);
    if (n < 0) continue;
    out.push_back({n, it->path(), platform::isPlainFile(textOf(it->path()))});
  }
  std::sort(out.begin(), out.end(), [](const Copy& a, const Copy& b) { return a.number > b.number; });
  return out;
}

}  // namespace

bool moveDamagedAside(const std::string& path) {
  const fs::path file = pathOf(path);
  bool moved = false;
  for (int attempt = 0; attempt < kMostTries && !moved; ++attempt) {
    auto copies = copiesOf(file);
    // Gaps stay unfilled, so that a higher number means a later move: after copies 0 and 3 comes
    // 4.
    long next = copies.empty() ? 0 : copies.front().number + 1;
    std::string to = path + ".damaged" + (next ? "." + std::to_string(next) : std::string());
    Error err = platform::renameNoReplace(path, to);
    if (!err)
      moved = true;
    else if (err.kind() != ErrorKind::busy)
      return false;
  }
  if (!moved) return false;
  int kept = 0;
  for (const Copy& c : copiesOf(file)) {
    // A folder or link is skipped before it is counted, so it uses up no place. With regular
    // copies 7 down to 2, number 2 is the sixth and goes.
    if (!c.regular || ++kept <= kDamagedCopiesKept) continue;
    std::error_code ec;
    // Checked again just before: only a regular file is ever removed.
    if (platform::isPlainFile(textOf(c.path))) fs::remove(c.path, ec);
  }
  return true;
}

}  // namespace qs
