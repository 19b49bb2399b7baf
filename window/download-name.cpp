#include "download-name.h"

namespace qs {

namespace {

constexpr int kMostTries = 9999;

// Only the last path component counts, whichever separator the page used, and control
// characters never reach the file system.
std::string plainName(const std::string& suggested) {
  std::string name = suggested.substr(suggested.find_last_of("/\\") + 1);
  for (char& c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '_';
  }
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

}  // namespace

std::string freeDownloadName(const std::string& suggested, const std::function<bool(const std::string&)>& taken) {
  std::string name = plainName(suggested);
  if (!taken(name)) return name;
  // A leading dot starts a hidden name, not an extension.
  auto dot = name.find_last_of('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  const std::string stem = name.substr(0, dot), extension = name.substr(dot);
  for (int n = 1; n <= kMostTries; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
    if (!taken(candidate)) return candidate;
  }
  return name;  // saving then fails instead of replacing a file
}

}  // namespace qs
