// Placeholder until the proxy lands: every call is refused.
#include "studio-account.h"

namespace qs {

struct AccountConnection::Impl {};

// Both arguments are dropped, so a client passed in is destroyed during construction.
AccountConnection::AccountConnection(std::string, std::unique_ptr<HttpsClient>)
    : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is a complete type, because unique_ptr needs that to delete it.
AccountConnection::~AccountConnection() = default;

void AccountConnection::serve(http::ResponseWriter& w, http::Request&) {
  http::errorReply(w, 405, "Method not allowed.");
}

Result<std::unique_ptr<ClientResponse>> AccountConnection::request(std::stop_token, const std::string&,
                                                                   const std::string&, http::BodyReader*,
                                                                   const std::string&) {
  // No argument is looked at, so the body reader stays unread and the caller always gets an error.
  return Error::make("not connected");
}

void AccountConnection::close() {}

std::unique_ptr<HttpsClient> newHttpsClient(const ClientOptions&) { return nullptr; }

}  // namespace qs
