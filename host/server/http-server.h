// The HTTP/1.1 server under the studio (Boost.Asio/Beast, kept in http-server.cpp).
//
// Every connection is served on its own: a few I/O threads run all sockets
// asynchronously, so a slow or stalled client never delays another. For each request a
// Router decides, on an I/O thread and without blocking, how to answer:
//  - at once, with a complete Reply (the gate's refusals, redirects, static files: these
//    are written asynchronously, static bytes without copying), or
//  - with a blocking Handler, which runs on a thread of its own and reads the body and
//    writes the response as streams (http.h). Its Request::context stops when the client
//    goes away (the connection is watched once the request body has been read: closed,
//    reset or its sending side shut; before that a failed body read or write tells),
//    when a time-out cuts the connection off, and when the server closes.
//  - or with an AsyncHandler, which never blocks: it runs on the connection's I/O thread
//    and answers from completions of its own asynchronous work on that thread (no body
//    to read; the same context, except that the client going away is noticed only once
//    the call has lasted one or two sweeps of the time-outs, at most 0.4 s).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "http.h"

namespace boost::asio {
class io_context;
}

namespace qs::http {

// The answer of an AsyncHandler, made on the connection's own I/O thread. write() and
// the ResponseWriter calls only collect; send() writes what was collected and calls `done`
// on the same thread once the socket took it (or failed); end() or abort() ends the
// answer (exactly one of them, once), after which the connection goes on by itself.
class AsyncResponse : public ResponseWriter {
 public:
  virtual Request& request() = 0;  // lives as long as this answer
  virtual boost::asio::io_context& ioContext() = 0;
  virtual void send(std::function<void(Error)> done) = 0;
  virtual void end() = 0;
};

// A handler that never blocks: it starts its work on the I/O thread and answers through
// `w` later, from completions on that same thread. The request has no body to read.
using AsyncHandler = std::function<void(std::shared_ptr<AsyncResponse> w)>;

// A complete answer, decided without blocking. The server adds Content-Length (the size
// of the body, also for HEAD, whose body is not sent) and the connection headers.
struct Reply {
  int status = 200;
  Headers header;
  std::string body;             // owned bytes, unless isStatic
  std::string_view staticBody;  // bytes that outlive the server (compiled-in files)
  bool isStatic = false;
  // staticBody is a whole compiled-in file: the server may keep a copy of it that the
  // system sends without copying it through the process (large files only).
  bool wholeFile = false;
  // Set by a Router instead of a Handler: the answer is made on the I/O thread.
  AsyncHandler async;

  std::string_view bodyView() const { return isStatic ? staticBody : std::string_view(body); }
  void setStaticBody(std::string_view bytes, bool whole = false) {
    body.clear();
    staticBody = bytes;
    isStatic = true;
    wholeFile = whole;
  }
};

// A ResponseWriter that collects a whole answer into a Reply, for code written against
// ResponseWriter that runs on an I/O thread (errorReply and the like).
class ReplyWriter final : public ResponseWriter {
 public:
  explicit ReplyWriter(Reply& reply) : reply_(reply) {}
  Headers& header() override { return reply_.header; }
  void writeHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    reply_.status = status;
  }
  Error write(std::string_view data) override {
    if (!wrote_) writeHeader(200);
    if (reply_.isStatic) {
      reply_.body.assign(reply_.staticBody);
      reply_.isStatic = false;
      reply_.wholeFile = false;
    }
    reply_.body.append(data);
    return {};
  }

 private:
  Reply& reply_;
  bool wrote_ = false;
};

// Decides how to answer one request, on an I/O thread, without blocking: either fills
// `reply` and returns an empty Handler, or returns a Handler that the server runs on a
// thread of its own with `reply.header` as the response's first headers, or sets
// `reply.async`, which runs at once on the I/O thread with the same first headers.
// `req.path` is the decoded path (the Router may rewrite it for the Handler), `req.body`
// is null here.
using Router = std::function<Handler(Request& req, Reply& reply)>;

struct ServerOptions {
  // Reading the request headers, from the first byte of the request (or the connection's
  // start for its first request).
  std::chrono::milliseconds headerTimeout{5000};
  // Reading the whole request, body included, from the same start; also the longest
  // idle wait for the next request on a keep-alive connection.
  std::chrono::milliseconds readTimeout{15000};
  // Writing the response, counted from the end of the request headers.
  std::chrono::milliseconds writeTimeout{20000};
  // Request line and header fields together; larger requests are answered 431.
  std::size_t maxHeaderBytes = 64 * 1024;
  // Open connections at most. A new one beyond it closes the connection that has waited
  // longest for a request (one whose request is under way is never closed for it), or,
  // when every one is answering, is itself closed; so a process that holds many
  // connections cannot keep the page's own out.
  std::size_t maxConnections = 512;
};

class Server {
 public:
  // Opens a TCP listener on the IPv4 `address` at `port` (0: the system chooses), to be
  // served by `threads` I/O threads (0: one per processor the process may run on, at least 2
  // and at most 4).
  static Result<std::shared_ptr<Server>> listen(const std::string& address, unsigned short port, unsigned threads = 0);

  virtual ~Server() = default;

  // The listener's address, "127.0.0.1:port".
  virtual std::string address() const = 0;

  // The most bytes that one connection has held unparsed in its input buffer at once
  // since the server started: what a client can make the server keep for it.
  virtual std::size_t mostBuffered() const = 0;

  // Starts serving on threads of its own; returns at once. Call at most once.
  virtual void serve(Router router, const ServerOptions& options) = 0;

  // Stops listening and closes every open connection at once; stops the context of every
  // running handler, then waits until every handler has returned (a handler that closes
  // its own server waits for the others only), so none outlives what it uses. Handlers
  // must therefore end soon once their context stops. Idempotent; also done by the
  // destructor.
  virtual void close() = 0;
};

// The reason phrase of a status code ("Not Found"), or "Status" for unknown codes.
std::string_view statusText(int status);

// Handler threads that wait, idle, for a next call (each ends after 20 s without one).
std::size_t idleHandlerThreads();

}  // namespace qs::http
