// The HTTPS client behind the account proxy: one interface, one implementation per
// platform (libcurl on Linux, WinHTTP on Windows).
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "http.h"

namespace boost::asio {
class io_context;
}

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

// What an exchange started with HttpsClient::start reports, on the thread of the
// io_context it was started on (the one that called start).
class ExchangeEvents {
 public:
  virtual ~ExchangeEvents() = default;
  // The answer's head; its body follows.
  virtual void onHead(int status, const http::Headers& header) = 0;
  // The next decoded piece of the body (at most 16 KiB). Nothing more comes
  // until AsyncExchange::resume().
  virtual void onBody(std::string_view data) = 0;
  // The last event: the body is complete (no error), or the exchange failed, before the
  // head or after it.
  virtual void onEnd(Error err) = 0;
};

class AsyncExchange {
 public:
  virtual ~AsyncExchange() = default;
  virtual void resume() = 0;
  // Ends the exchange (its connection is not reused when the answer was not read to its
  // end); no event follows.
  virtual void cancel() = 0;
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // Never follows redirects; accepts gzip and decodes it; honours HTTPS_PROXY / NO_PROXY.
  virtual Result<std::unique_ptr<ClientResponse>> send(ClientRequest& req) = 0;
  virtual void closeIdleConnections() = 0;

  // Whether start() works here: the exchange then runs on the caller's own event loop.
  virtual bool canStart() const { return false; }
  // Starts an exchange without a request body on `io`, from `io`'s thread. req.cancel is
  // not watched: the caller cancels. Events come on the same thread, never from inside
  // this call; the exchange keeps `events` until its last event or cancel().
  virtual std::shared_ptr<AsyncExchange> start(boost::asio::io_context& /*io*/, const ClientRequest& /*req*/,
                                               std::shared_ptr<ExchangeEvents> /*events*/) {
    return nullptr;
  }
};

std::unique_ptr<HttpsClient> newHttpsClient(const ClientOptions& options);

}  // namespace qs
