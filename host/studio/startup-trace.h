// QUARRO_STUDIO_TRACE=1 (set by the window tests): every error box and the page's port are
// also written to standard error. Nothing else changes. The page address itself carries the
// secret prefix and never goes to standard error (which may end up in a log); a test that
// needs it hands the program a descriptor of its own for it (main_linux.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "webview.h"

namespace qs {

bool tracing();
// One "quarro-studio: ..." line on standard error when tracing.
void trace(const std::string& line);
// `w` itself, or `w` wrapped so that Navigate is traced when tracing: its port (and query)
// on standard error, the whole address to `address` when given.
std::unique_ptr<WebView> traced(std::unique_ptr<WebView> w, std::function<void(const std::string&)> address = nullptr);
// "page on port PORT", with " and query ?..." when the address has a query; the text that
// Navigate traces for `url` ("http://host:port/prefix/...").
std::string pageTraceLine(const std::string& url);

}  // namespace qs
