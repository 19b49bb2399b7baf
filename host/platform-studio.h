// Platform facilities of the studio server: the private data folder and the system's
// cryptographically secure random source. One implementation per platform
// (platform-studio_linux.cpp, platform-studio_windows.cpp).
#pragma once

#include <cstddef>
#include <string>

#include "error.h"

namespace qs::platform {

// Creates `path` and every missing parent folder, each with owner-only permission
// (0700 where the platform has permission bits). An existing folder is left as it is.
// The error carries the platform's own text.
Error makePrivateFolder(const std::string& path);

// Fills `buf` with `n` bytes from the system's cryptographically secure random source.
Error secureRandom(void* buf, std::size_t n);

}  // namespace qs::platform
