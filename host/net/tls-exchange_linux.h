// Exchanges without a request body on the caller's io_context, over OpenSSL on the
// io_context's own sockets: the upstream connections of one io_context are kept alive
// in a pool of that io_context, so a call never leaves its thread and costs the
// system calls of the exchange itself (no liveness poll, no timer per call, no read
// that is known to find nothing).
#pragma once

#include <memory>

#include "https-client.h"

namespace qs::tls {

// Whether start() serves `req`: a GET without a body to an https URL.
bool serves(const ClientRequest& req);

// As HttpsClient::start, with the client's time-out and trusted roots. Null when the
// exchange cannot begin.
std::shared_ptr<AsyncExchange> start(boost::asio::io_context& io, const ClientRequest& req,
                                     const ClientOptions& options, std::shared_ptr<ExchangeEvents> events);

// Closes the idle connections of `io`'s pool, when `io` no longer runs.
void closeIdle(boost::asio::io_context& io);

}  // namespace qs::tls
