// The bytes of WebView2Loader.dll, embedded when the build names the file
// (QS_WEBVIEW2_LOADER_DLL); otherwise the image is empty and only a loader library on
// disk can serve.
#include "webview2loader-image.h"

#ifdef QS_WEBVIEW2_LOADER_PATH
// Read-only data, kept byte for byte.
asm(".section .rdata,\"dr\"\n"
    ".p2align 4\n"
    "qs_webview2_loader_begin:\n"
    ".incbin \"" QS_WEBVIEW2_LOADER_PATH
    "\"\n"
    "qs_webview2_loader_end:\n"
    ".text\n");
extern "C" const char qs_webview2_loader_begin[] asm("qs_webview2_loader_begin");
extern "C" const char qs_webview2_loader_end[] asm("qs_webview2_loader_end");
#endif

namespace qs {

std::string_view webview2LoaderImage() {
#ifdef QS_WEBVIEW2_LOADER_PATH
  return {qs_webview2_loader_begin, static_cast<std::size_t>(qs_webview2_loader_end - qs_webview2_loader_begin)};
#else
  return {};
#endif
}

}  // namespace qs
