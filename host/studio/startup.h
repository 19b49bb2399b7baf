// The process entry's logic, shared by the platforms: the ordered start-up, the page
// address and the shutdown order. The window, the runtime check, the data-folder lookup,
// the error box and the link registration come from a Platform.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "webview.h"
#include "error.h"
#include "studio.h"

namespace qs {

inline constexpr const char* kProductTitle = "Quarro Studio";
#ifndef QS_VERSION
#define QS_VERSION "0.0.0"
#endif
inline constexpr const char* kVersion = QS_VERSION;
// What `--version` prints.
std::string versionLine();
// True when the arguments ask only for the version.
bool asksVersion(const std::vector<std::string>& arguments);
// What `--help` prints for the program file `program`: one usage line.
std::string usageLine(const std::string& program);
// True when the arguments ask only for the usage ("--help" or "-h").
bool asksHelp(const std::vector<std::string>& arguments);
inline constexpr const char* kStudioFailedPrefix = "Couldn't start Quarro Studio. ";
inline constexpr unsigned kWindowWidth = 1230, kWindowHeight = 800;
inline constexpr int kMinWidth = 680, kMinHeight = 460;
inline constexpr unsigned kIconResource = 2;

// The texts that name a platform facility.
struct StartupMessages {
  std::string runtimeMissing;
  std::string userFolderUnavailable;
  std::string windowFailed;
  std::string linkFailed;
  // The runtime check had no loader library to ask (an error of kind `missing`); empty
  // where the platform has no such library, and the runtime-missing text is shown.
  std::string loaderMissing;
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual char separator() const = 0;
  virtual const StartupMessages& messages() const = 0;
  virtual Result<std::string> GetInstalledVersion() = 0;
  // The per-user folder the data folder goes in; empty when unavailable.
  virtual std::string userFolder() = 0;
  // A modal error box; returns when dismissed. Works before any window exists.
  virtual void showError(const std::string& message) = 0;
  virtual std::unique_ptr<WebView> NewWithOptions(const EditorWindowOptions& options) = 0;
  virtual Error registerLink() = 0;
};

using StudioOpener = std::function<Result<std::unique_ptr<Studio>>(const std::string& dataFolder)>;

// `base` joined with `name` and cleaned: no doubled, trailing or "." elements, ".."
// resolved. A '\\' separator also accepts '/' and keeps a leading "\\\\" (UNC).
std::string joinPath(const std::string& base, const std::string& name, char separator);

// Runs the studio from start to shutdown; returns the exit status (0). `arguments` are
// the command-line arguments after the program path.
int runStudio(const std::vector<std::string>& arguments, Platform& platform, const StudioOpener& openStudio);

}  // namespace qs
