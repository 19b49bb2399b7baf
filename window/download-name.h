// The file name under which a download from the page is saved: the page's suggested name
// reduced to a plain name, made unique in its folder the way browsers do ("Game (1).qrro").
#pragma once

#include <functional>
#include <string>

namespace qs {

// `taken(name)` tells whether a file of that name already exists in the folder.
std::string freeDownloadName(const std::string& suggested, const std::function<bool(const std::string&)>& taken);

}  // namespace qs
