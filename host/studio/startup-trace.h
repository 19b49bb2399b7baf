// QUARRO_STUDIO_TRACE=1 (set by the window tests): every error box and the page address are
// also written to standard error. Nothing else changes.
#pragma once

#include <memory>
#include <string>

#include "webview.h"

namespace qs {

bool tracing();
// One "quarro-studio: ..." line on standard error when tracing.
void trace(const std::string& line);
// `w` itself, or `w` wrapped so that Navigate is traced when tracing.
std::unique_ptr<WebView> traced(std::unique_ptr<WebView> w);

}  // namespace qs
