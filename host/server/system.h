// Platform facilities of the studio server: the private data folder and the system's
// cryptographically secure random source. One implementation per platform
// (system_linux.cpp, system_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace qs::platform {

// Creates `path` and every missing parent folder, each with owner-only permission
// (0700 where the platform has permission bits). An existing folder is left as it is.
// The error carries the platform's own text.
Error makePrivateFolder(const std::string& path);

// Fills `buf` with `n` bytes from the system's cryptographically secure random source.
Error secureRandom(void* buf, std::size_t n);

// Marks a socket (a native handle) so that processes started later do not inherit it
// (close-on-exec; not inheritable on Windows).
void keepFromChildren(std::uintptr_t socket);

// A copy of some bytes kept where the system can send them to a socket without copying
// them through this process (Linux: a sealed memfd sent with sendfile). The server uses
// it for large compiled-in files.
class SendSource {
 public:
  virtual ~SendSource() = default;
  // Sends `head` and then bytes [offset, offset + n) of the source on the connected
  // socket `socket` (a native handle in non-blocking mode), as far as the socket takes
  // them now. Returns how many bytes of head and body together were taken, with
  // `wouldBlock` set when the socket's buffer filled up before the end.
  virtual Result<std::size_t> send(std::uintptr_t socket, std::string_view head, std::uint64_t offset, std::size_t n,
                                   bool& wouldBlock) = 0;
};

// Null where the platform has no such facility, or when making it failed.
std::shared_ptr<SendSource> makeSendSource(std::string_view bytes);

// Renames `from` (a file, folder or link, never followed) to `to` only if nothing is at
// `to`; an existing `to` is never replaced (the error's kind is then `busy`).
Error renameNoReplace(const std::string& from, const std::string& to);

// Whether `path` names a regular file itself: not a folder, a link (never followed) or
// anything else.
bool isPlainFile(const std::string& path);

// Raises the process's soft limit of open files to its hard limit, so that many
// connections from elsewhere cannot take every descriptor. Returns the soft limit now in
// force (0 where the platform has no such limit).
std::uint64_t raiseOpenFileLimit();

// The processors this process may run on (its affinity where the platform has one), at
// least 1.
unsigned usableProcessors();

}  // namespace qs::platform
