// The HTTPS client behind the account proxy: one interface, one implementation per
// platform (libcurl on Linux, WinHTTP on Windows).
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "http.h"

namespace qs {

struct ClientOptions {
  std::chrono::milliseconds timeout{10000};  // total per exchange
  std::string caFile;                        // extra trusted roots (tests); empty: system store
};

struct ClientRequest {
  std::string method;
  std::string url;
  http::Headers header;
  http::BodyReader* body = nullptr;  // streamed upstream without a declared length; null: none
  std::stop_token cancel;            // aborts the exchange when stopped
  // Optional tighter deadline than the client's time-out.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The response's body is read while it arrives; destroying the response closes it.
class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  int status = 0;
  http::Headers header;  // Set-Cookie fields keep their order
  virtual http::BodyReader& body() = 0;
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // Never follows redirects; accepts gzip and decodes it; honours HTTPS_PROXY / NO_PROXY.
  virtual Result<std::unique_ptr<ClientResponse>> send(ClientRequest& req) = 0;
  virtual void closeIdleConnections() = 0;
};

std::unique_ptr<HttpsClient> newHttpsClient(const ClientOptions& options);

}  // namespace qs
