// Placeholder until the preferences endpoint lands.
#include "studio.h"

namespace qs {

http::Handler serviceHandler(std::string, std::string, AccountConnection&) {
  return [](http::ResponseWriter& w, http::Request&) { http::errorReply(w, 405, "Method not allowed."); };
}

}  // namespace qs
