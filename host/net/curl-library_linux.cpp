/*
 * Each curl_* call the client makes lands in a forwarder here, which asks loaded() for a table of
 * function pointers and calls the real libcurl through it. The first such call opens the library,
 * fills the table and initialises libcurl; the outcome, good or bad, then holds for the process.
 * When it is bad, the forwarders answer with null or an error code, so callers need no separate
 * check. probe() goes through the same lookup with a table of its own and leaves the shared one
 * alone.
 */
#include "curl-library.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace qs::curllib {
namespace {

// Every function of libcurl that the client calls, with the type the header gives it.
#define QS_CURL_FUNCTIONS(X)  \
  X(curl_global_init)         \
  X(curl_easy_init)           \
  X(curl_easy_cleanup)        \
  X(curl_easy_reset)          \
  X(curl_easy_setopt)         \
  X(curl_easy_getinfo)        \
  X(curl_easy_pause)          \
  X(curl_easy_perform)        \
  X(curl_easy_strerror)       \
  X(curl_multi_init)          \
  X(curl_multi_cleanup)       \
  X(curl_multi_setopt)        \
  X(curl_multi_add_handle)    \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform)       \
  X(curl_multi_poll)          \
  X(curl_multi_wakeup)        \
  X(curl_multi_info_read)     \
  X(curl_multi_socket_action) \
  X(curl_slist_append)        \
  X(curl_slist_free_all)

// The list is expanded once here and once in openApi, so a function added to it gets both a
// pointer and a lookup. The :: in decltype is needed because each member has the same name as the
// function it points to.
struct Api {
  void* handle = nullptr;
#define QS_CURL_POINTER(name) decltype(&::name) name = nullptr;
  QS_CURL_FUNCTIONS(QS_CURL_POINTER)
#undef QS_CURL_POINTER
};

// Writes `api` only when every lookup succeeded; on an error it is unchanged and no handle stays
// open. On success the caller owns api.handle.
Error openApi(const char* library, Api& api) {
  dlerror();
  // RTLD_NOW makes an unresolvable dependency fail here, not in the middle of an exchange.
  // RTLD_LOCAL keeps the library's symbols out of the global scope, where the forwarders have the
  // same names.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return Error::make(ErrorKind::missing,
                       std::string("couldn't load ") + library + (why ? std::string(": ") + why : ""));
  }
  Api found;
  found.handle = handle;
// The return leaves openApi itself, so the first missing function ends the lookup and is the one
// named in the error.
#define QS_CURL_LOOKUP(name)                                                                    \
  found.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                       \
  if (!found.name) {                                                                            \
    dlclose(handle);                                                                            \
    return Error::make(ErrorKind::missing, std::string(library) + " has no function " + #name); \
  }
  QS_CURL_FUNCTIONS(QS_CURL_LOOKUP)
#undef QS_CURL_LOOKUP
  api = found;
  return {};
}

// Both are written only inside loaded()'s call_once and read after it, so readers take no lock.
// The handle is kept open because the pointers lead into the library.
Api api;
Error failure;

// The api once loaded, else null.
const Api* loaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Error e = openApi(kLibrary, api);
    // Must go through the pointer: the forwarder of that name calls loaded(), which would enter
    // the same call_once again and hang.
    if (!e && api.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      e = Error::make(std::string(kLibrary) + " couldn't start (curl_global_init failed)");
    if (e) {
      failure = e;
      std::fprintf(stderr, "Quarro Studio: %s; the game site can't be reached.\n", e.message().c_str());
      std::fflush(stderr);
    }
  });
  // Tests the failure, not the pointers: they are all set even when curl_global_init failed.
  return failure ? nullptr : &api;
}

// The argument type of an option numbered `option`, by libcurl's numbering of options.
enum class Arg { longValue, pointer, offset };

// Options are numbered in blocks of 10000 by argument type: CURLOPT_TIMEOUT_MS (155) takes a long,
// CURLOPT_URL (10002) and CURLOPT_WRITEFUNCTION (20011) a pointer, and 30000 to 39999 a
// curl_off_t.
Arg argOf(int option) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return Arg::longValue;
  if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) return Arg::offset;
  return Arg::pointer;  // objects, functions, blobs
}

}  // namespace

// Doesn't run curl_global_init, so success means that the library opens and is complete, not that
// it can start.
Error probe(const char* name) {
  Api found;
  if (Error e = openApi(name, found)) return e;
  dlclose(found.handle);
  return {};
}

Error load() {
  loaded();
  return failure;
}

}  // namespace qs::curllib

// The functions themselves, under the names the client's calls link to. The names are in
// parentheses: curl/curl.h may define function-like macros of them (its type checks).
using qs::curllib::Arg;
using qs::curllib::argOf;
using qs::curllib::loaded;

extern "C" {

// The flags are ignored: loaded() has already initialised libcurl with CURL_GLOBAL_DEFAULT.
CURLcode(curl_global_init)(long) { return loaded() ? CURLE_OK : CURLE_FAILED_INIT; }

CURL*(curl_easy_init)(void) {
  auto* a = loaded();
  return a ? a->curl_easy_init() : nullptr;
}

void(curl_easy_cleanup)(CURL* h) {
  if (auto* a = loaded()) a->curl_easy_cleanup(h);
}

void(curl_easy_reset)(CURL* h) {
  if (auto* a = loaded()) a->curl_easy_reset(h);
}

// A variadic argument can't be passed on as it came; it has to be read with its exact type and
// given again, and the option's number is the only clue to that type.
CURLcode(curl_easy_setopt)(CURL* h, CURLoption option, ...) {
  auto* a = loaded();
  if (!a) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  switch (argOf(option)) {
    case Arg::longValue:
      code = a->curl_easy_setopt(h, option, va_arg(args, long));
      break;
    case Arg::offset:
      code = a->curl_easy_setopt(h, option, va_arg(args, curl_off_t));
      break;
    default:
      code = a->curl_easy_setopt(h, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

CURLcode(curl_easy_getinfo)(CURL* h, CURLINFO info, ...) {
  auto* a = loaded();
  if (!a) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode code = a->curl_easy_getinfo(h, info, va_arg(args, void*));  // always a pointer
  va_end(args);
  return code;
}

CURLcode(curl_easy_pause)(CURL* h, int bitmask) {
  auto* a = loaded();
  return a ? a->curl_easy_pause(h, bitmask) : CURLE_FAILED_INIT;
}

CURLcode(curl_easy_perform)(CURL* h) {
  auto* a = loaded();
  return a ? a->curl_easy_perform(h) : CURLE_FAILED_INIT;
}

// Never null without the library, so callers can build a string from the answer.
const char*(curl_easy_strerror)(CURLcode code) {
  auto* a = loaded();
  return a ? a->curl_easy_strerror(code) : "libcurl is unavailable";
}

CURLM*(curl_multi_init)(void) {
  auto* a = loaded();
  return a ? a->curl_multi_init() : nullptr;
}

CURLMcode(curl_multi_cleanup)(CURLM* m) {
  auto* a = loaded();
  return a ? a->curl_multi_cleanup(m) : CURLM_INTERNAL_ERROR;
}

// Multi options follow the same numbering, so argOf serves here too: CURLMOPT_SOCKETFUNCTION
// (20001) is read as a pointer.
CURLMcode(curl_multi_setopt)(CURLM* m, CURLMoption option, ...) {
  auto* a = loaded();
  if (!a) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  CURLMcode code;
  switch (argOf(option)) {
    case Arg::longValue:
      code = a->curl_multi_setopt(m, option, va_arg(args, long));
      break;
    case Arg::offset:
      code = a->curl_multi_setopt(m, option, va_arg(args, curl_off_t));
      break;
    default:
      code = a->curl_multi_setopt(m, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

CURLMcode(curl_multi_add_handle)(CURLM* m, CURL* h) {
  auto* a = loaded();
  return a ? a->curl_multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_remove_handle)(CURLM* m, CURL* h) {
  auto* a = loaded();
  return a ? a->curl_multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_perform)(CURLM* m, int* running) {
  auto* a = loaded();
  return a ? a->curl_multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_poll)(CURLM* m, struct curl_waitfd extra[], unsigned int count, int timeoutMs, int* numfds) {
  auto* a = loaded();
  return a ? a->curl_multi_poll(m, extra, count, timeoutMs, numfds) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_wakeup)(CURLM* m) {
  auto* a = loaded();
  return a ? a->curl_multi_wakeup(m) : CURLM_INTERNAL_ERROR;
}

// Null also means that no message is queued, so a loop that drains messages simply ends when there
// is no library; `left` is then not written.
CURLMsg*(curl_multi_info_read)(CURLM* m, int* left) {
  auto* a = loaded();
  return a ? a->curl_multi_info_read(m, left) : nullptr;
}

CURLMcode(curl_multi_socket_action)(CURLM* m, curl_socket_t s, int mask, int* running) {
  auto* a = loaded();
  return a ? a->curl_multi_socket_action(m, s, mask, running) : CURLM_INTERNAL_ERROR;
}

struct curl_slist*(curl_slist_append)(struct curl_slist* list, const char* text) {
  auto* a = loaded();
  return a ? a->curl_slist_append(list, text) : nullptr;
}

void(curl_slist_free_all)(struct curl_slist* list) {
  if (auto* a = loaded()) a->curl_slist_free_all(list);
}

}  // extern "C"
