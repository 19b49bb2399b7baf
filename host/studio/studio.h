// The studio server: the page and its service calls on 127.0.0.1 under a random
// secret prefix, behind the request gate.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "http.h"
#include "account-proxy.h"

#ifndef QS_SITE_ORIGIN
#define QS_SITE_ORIGIN "https://quarro.example"
#endif

namespace qs {

// The studio marker header and its value; the page sends the same.
inline constexpr const char* kStudioMarkerHeader = "X-Quarro-Studio";
inline constexpr const char* kStudioMarkerValue = "1";

struct StudioOptions {
  std::string siteOrigin = QS_SITE_ORIGIN;
  std::string caFile;  // extra trusted roots for the HTTPS client (tests only)
  // Start-up stages as they pass ("data-folder-ready", "server-listening", then
  // "page-requested" from a server thread on the first GET of the page); null for none.
  std::function<void(const char*)> onStage;
};

class Studio {
 public:
  virtual ~Studio() = default;
  std::string url;  // "http://" + studioHost + studioPrefix
  // Stops listening, closes every connection at once, then closes the account connection.
  virtual void close() = 0;
};

Result<std::unique_ptr<Studio>> openStudio(const std::string& dataFolder, const StudioOptions& options = {});

// Whether `text` is a JSON text (UTF-8) whose value is an object: the check of a
// preferences document. Syntax only: numbers of any size and lone surrogate escapes pass.
bool isJsonObjectText(std::string_view text);

class RecoveryStore;

// The handler of the service route (request path is the part after "service"); without a
// recovery store the "recovery" route is not served.
http::Handler serviceHandler(std::string studioOrigin, std::string dataFolder, AccountConnection& accounts,
                             std::shared_ptr<RecoveryStore> recovery = nullptr);

// Whether a service call passes the marker header and Origin checks of serviceHandler.
bool serviceCallAllowed(std::string_view studioOrigin, const http::Request& r);

}  // namespace qs
