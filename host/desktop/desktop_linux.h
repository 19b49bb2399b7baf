// Linux desktop facilities of the host: the XDG base folders and the registration of
// the studio link scheme with the desktop (a desktop entry plus the default handler).
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace qs::desktop {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; empty when
// neither gives a folder.
std::string dataHome();
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; empty likewise.
std::string configHome();

inline constexpr const char* kDesktopFileName = "quarro-studio.desktop";
inline constexpr const char* kSchemeMimeType = "x-scheme-handler/quarro-studio";

// The desktop entry that opens a studio link with `programPath`.
std::string desktopEntry(const std::string& programPath);

// `mimeapps` (the text of a mimeapps.list) with the default handler of the scheme set to
// the studio's desktop entry. Every other byte stays as it was.
std::string withDefaultHandler(std::string_view mimeapps);

// Writes the desktop entry into `dataHome`/applications and sets it as the scheme's
// default handler in `configHome`/mimeapps.list. Each file is replaced whole or not at all.
Error registerLinkIn(const std::string& dataHome, const std::string& configHome, const std::string& programPath);

}  // namespace qs::desktop

namespace qs {

// Registers the studio link scheme for the current user, for the running program file.
Error registerLink();

}  // namespace qs
