// The WebView2 loader library built into the program (empty when the build names none).
#pragma once

#include <string_view>

namespace qs {

std::string_view webview2LoaderImage();

}  // namespace qs
