// The account proxy: forwards the page's account, Game and mesh calls to the game
// site and keeps the sign-in cookie inside the host.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "http-server.h"
#include "https-client.h"

namespace qs {

class AccountConnection {
 public:
  AccountConnection(std::string siteOrigin, std::unique_ptr<HttpsClient> client);
  ~AccountConnection();
  AccountConnection(const AccountConnection&) = delete;
  AccountConnection& operator=(const AccountConnection&) = delete;

  // One service call; the request path is the part after "service".
  void serve(http::ResponseWriter& w, http::Request& r);

  // The calls that are answered on the connection's own event loop, with no thread of
  // their own: the mesh calls (no lock, no session), where the HTTPS client can run on the
  // caller's event loop. Null: serve() answers the call.
  http::AsyncHandler asyncRoute(const http::Request& r);

  // One upstream exchange. `path` begins with "/api/"; `body` may be null.
  Result<std::unique_ptr<ClientResponse>> request(std::stop_token context, const std::string& method,
                                                  const std::string& path, http::BodyReader* body,
                                                  const std::string& account);

  // Shutdown: signs a signed-in account out unless a call is in progress.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs
