// Runtime detection on Linux: the WebKitGTK library the program is linked with.
#include <webkit2/webkit2.h>

#include "module.h"

namespace qs {

Result<std::string> GetInstalledVersion() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace qs
