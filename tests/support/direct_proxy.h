// The account proxy called directly, in this process (tests of the studio library).
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "account-proxy.h"
#include "fake_http.h"

namespace qstest {

// Calls AccountConnection::serve in this process; `cancel` stands for the page's
// connection going away.
class DirectProxy {
 public:
  DirectProxy(const std::string& origin, const std::string& ca)
      : accounts(origin, qs::newHttpsClient(qs::ClientOptions{std::chrono::milliseconds(10000), ca})) {}

  Reply call(const Call& c, std::stop_token cancel = {}) {
    qs::http::Request r;
    r.method = c.method;
    auto q = c.target.find('?');
    r.path = c.target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = c.target.substr(q + 1);
    for (auto& [k, v] : c.headers) r.header.add(k, v);
    StringBody body(c.body.value_or(""));
    r.body = &body;
    r.context = cancel;
    RecordingWriter w;
    accounts.serve(w, r);
    return w.reply;
  }

  void close() { accounts.close(); }

  qs::AccountConnection accounts;
};

}  // namespace qstest
