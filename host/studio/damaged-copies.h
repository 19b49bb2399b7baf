// Where a damaged preferences file goes, so that a fresh one can take its place.
#pragma once

#include <string>

namespace qs {

// How many moved-aside regular files are kept; older ones are removed.
constexpr int kDamagedCopiesKept = 5;

// Moves whatever is at `path` (a damaged file, a folder, a link: never followed) to the
// first free name after every existing copy: path + ".damaged", then ".damaged.1",
// ".damaged.2", … It never replaces anything. Then removes the regular files among the
// copies beyond the newest kDamagedCopiesKept; folders and links under those names are
// left alone, and nothing is removed recursively. False when nothing could be moved.
bool moveDamagedAside(const std::string& path);

}  // namespace qs
