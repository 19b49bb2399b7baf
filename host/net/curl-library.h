// libcurl, loaded on the first HTTPS exchange rather than when the program starts: its
// dozen libraries cost tens of milliseconds of every start, and most sessions never reach
// the game site. The curl_* functions the client calls are defined here and forward to the
// loaded library.
#pragma once

#include <string>

#include "error.h"

namespace qs::curllib {

// The library's soname, as the libcurl4 package installs it.
inline constexpr const char* kLibrary = "libcurl.so.4";

// Opens the library `name`, checks that it has every function the client calls and closes
// it again. The error names the library and what it lacks.
Error probe(const char* name);

// kLibrary, opened once for the process (by the first curl_* call) and curl_global_init run;
// later calls answer the first outcome. Safe from any thread. On failure every curl_* call
// fails as libcurl fails when it cannot start (no handle, CURLE_FAILED_INIT), and the reason
// is written once as a diagnostic line.
Error load();

}  // namespace qs::curllib
