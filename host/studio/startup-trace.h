// QUARRO_STUDIO_TRACE=1 (set by the window tests and the start-up benchmark): every error
// box, the page's port and the start-up stages are also written to standard error, and the
// page is given its trace function. Nothing else changes. The page address itself carries the
// secret prefix and never goes to standard error (which may end up in a log); a test that
// needs it hands the program a descriptor of its own for it (main_linux.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// Start-up stages, for the start-up benchmark. Each is traced as "stage NAME at MS",
// MS being wall-clock milliseconds since the Unix epoch, so that whoever started the
// process can set it against its own clock. The host's stages:
inline constexpr const char* kStageDataFolderReady = "data-folder-ready";
inline constexpr const char* kStageServerListening = "server-listening";
inline constexpr const char* kStageWindowMapped = "window-mapped";
inline constexpr const char* kStagePageRequested = "page-requested";
// ... and the page's, which it posts as "stage NAME MS" through the trace function that
// kPageTraceScript gives it.
inline constexpr const char* kStageModulesLoaded = "modules-loaded";
inline constexpr const char* kStageFirstFrame = "first-frame";

std::string stageTraceLine(std::string_view name, double epochMs);
// Traces `name` now; nothing when tracing is off.
void traceStage(const char* name);
// traceStage when tracing is on, else null: what the studio and the window take as their
// stage hook, so that nothing at all runs for stages when tracing is off.
std::function<void(const char*)> stageTracer();

// Added to the page (before its own scripts) only when tracing: it defines the page's
// read-only `quarroStudioTrace(stage)`, which posts "stage NAME MS" to the window. The page
// calls it only where it exists, so without tracing a stage costs one property lookup; a
// page cannot turn tracing on, since only the host adds the script and only the host reads
// the setting.
extern const char* const kPageTraceScript;
// Takes a message the page posted when it is a stage message ("stage " ...): a known page
// stage with a finite time is traced (its own time, never the page's text), anything else
// of that form is dropped. False for every other message, which goes on to be handled.
bool takePageStage(const std::string& message);

}  // namespace qs
