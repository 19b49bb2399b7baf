/*
 * Carries a launch from the runtime check to the shutdown, with the path and command-line helpers
 * it needs. runStudio asks the Platform for the runtime version and the user folder, opens the
 * studio on the data folder under it, then creates a window and navigates it to the studio's
 * address. A failed step shows an error box and ends the launch with status 0, except a failed
 * link registration, which is shown and passed over. Two local guards fix the teardown order on
 * the ways out after each is set up.
 */
#include "startup.h"

#include <string_view>
#include <vector>

#include "deeplink.h"
#include "startup-trace.h"

namespace qs {
namespace {

// Splits off what cleaning must keep in front: a drive ("C:") or UNC ("\\server\share")
// volume for the '\\' separator. Returns the volume's length.
size_t volumeLength(const std::string& p, char sep) {
  if (sep != '\\') return 0;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return 2;
  if (p.size() >= 2 && p[0] == sep && p[1] == sep) {  // \\server\share
    size_t server = p.find(sep, 2);
    if (server == std::string::npos) return p.size();
    size_t share = p.find(sep, server + 1);
    return share == std::string::npos ? p.size() : share;
  }
  return 0;
}

// Works on the text alone and asks nothing of the file system, so a link before ".." is not
// followed. With '/', "/a/./b//../c" yields the parts a and b, ".." takes b away, and the result
// is "/a/c".
std::string cleanPath(std::string p, char sep) {
  if (sep == '\\')
    for (char& c : p)
      if (c == '/') c = '\\';
  size_t vol = volumeLength(p, sep);
  std::string out = p.substr(0, vol);
  std::string_view rest(p);
  rest.remove_prefix(vol);
  bool rooted = !rest.empty() && rest[0] == sep;

  std::vector<std::string_view> parts;
  size_t start = 0;
  // A trailing separator brings start to rest.size(), which gives one last empty part; after that
  // start is past the end and the loop stops.
  while (start <= rest.size()) {
    size_t end = rest.find(sep, start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // A relative path keeps the ".." it cannot resolve, so "../../a" stays as it is. At a root
      // there is nothing above, and "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }

  if (rooted) out.push_back(sep);
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out.push_back(sep);
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

std::string joinPath(const std::string& base, const std::string& name, char separator) {
  if (base.empty()) return cleanPath(name, separator);
  if (name.empty()) return cleanPath(base, separator);
  return cleanPath(base + separator + name, separator);
}

std::string versionLine() { return std::string(kProductTitle) + " " + kVersion + "\n"; }

bool asksVersion(const std::vector<std::string>& arguments) {
  return arguments.size() == 1 && arguments[0] == "--version";
}

std::string usageLine(const std::string& program) {
  return "Usage: " + program + " [--version | --help | quarro-studio://game/<Game id>]\n";
}

bool asksHelp(const std::vector<std::string>& arguments) {
  return arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h");
}

int runStudio(const std::vector<std::string>& arguments, Platform& platform, const StudioOpener& openStudio) {
  const StartupMessages& text = platform.messages();

  Result<std::string> version = platform.GetInstalledVersion();
  if (version.err || version.value.empty()) {
    const bool noLoader = version.err.kind() == ErrorKind::missing && !text.loaderMissing.empty();
    platform.showError(noLoader ? text.loaderMissing : text.runtimeMissing);
    return 0;
  }

  std::string userFolder = platform.userFolder();
  if (userFolder.empty()) {
    platform.showError(text.userFolderUnavailable);
    return 0;
  }
  const std::string dataFolder = joinPath(userFolder, kProductTitle, platform.separator());

  Result<std::unique_ptr<Studio>> opened = openStudio(dataFolder);
  if (opened.err) {
    platform.showError(kStudioFailedPrefix + opened.err.message());
    return 0;
  }
  // From here on the studio closes last on every way out.
  struct CloseLast {
    Studio& studio;
    ~CloseLast() { studio.close(); }
  } closeStudio{*opened.value};

  EditorWindowOptions options;
  options.debug = false;
  options.dataPath = joinPath(dataFolder, "WebView", platform.separator());
  options.autofocus = true;
  options.title = kProductTitle;
  options.width = kWindowWidth;
  options.height = kWindowHeight;
  options.iconResource = kIconResource;
  options.centered = true;
  // Left unset without tracing, so the window then has no script, message or stage hook of ours to
  // run.
  if (tracing()) {
    options.traceScript = kPageTraceScript;
    options.takeMessage = takePageStage;
    options.onStage = traceStage;
  }
  std::unique_ptr<WebView> window = platform.NewWithOptions(options);
  if (!window) {
    platform.showError(text.windowFailed);
    return 0;
  }
  // Destroyed before the studio closes (declared after closeStudio).
  struct DestroyFirst {
    // Declared after `window` too, so Destroy runs while the unique_ptr still owns the object.
    WebView& window;
    ~DestroyFirst() { window.Destroy(); }
  } destroyWindow{*window};

  window->SetSize(kMinWidth, kMinHeight, HintMin);

  if (Error err = platform.registerLink()) platform.showError(text.linkFailed);

  window->Navigate(pageAddress(opened.value->url, arguments));
  window->Run();
  return 0;
}

}  // namespace qs
