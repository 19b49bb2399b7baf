// Studio links ("quarro-studio://game/<Game id>") given on the command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qs {

// The Game id of a studio link, or an empty text when `link` is not one. Never fails
// otherwise: any text is accepted as input.
std::string deepLinkGameId(std::string_view link);

// The page address: `studioUrl`, plus "?game=" and the id when `arguments` (the
// command-line arguments after the program path) are exactly one studio link.
std::string pageAddress(const std::string& studioUrl, const std::vector<std::string>& arguments);

}  // namespace qs
