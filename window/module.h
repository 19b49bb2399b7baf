// Runtime detection: the version of the browser engine the window would use.
#pragma once

#include <string>

#include "error.h"

namespace qs {

// The engine's version text; an empty text (or an error) means it is missing.
Result<std::string> GetInstalledVersion();

}  // namespace qs
