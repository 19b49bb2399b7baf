// In-process stand-ins for the page's side of a service call: a request body from a
// string, a response writer that records the answer, and the account proxy called
// directly. Portable: shared by the Linux and Windows tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "http.h"
#include "account-proxy.h"

namespace qstest {

struct Reply {
  int status = 0;
  qs::http::Headers header;
  std::string body;
  bool transferOk = true;  // false when the answer broke off
};

struct Call {
  std::string method;
  std::string target;  // the path after "service", with its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

inline Call jsonCall(std::string method, std::string target, std::string body) {
  return Call{std::move(method), std::move(target), {{"Content-Type", "application/json"}}, std::move(body)};
}

// A body served from a string.
class StringBody final : public qs::http::BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  qs::Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

class RecordingWriter final : public qs::http::ResponseWriter {
 public:
  qs::http::Headers& header() override { return header_; }
  void writeHeader(int status) override {
    if (reply.status == 0) {
      reply.status = status;
      reply.header = header_;
    }
  }
  qs::Error write(std::string_view data) override {
    writeHeader(200);
    reply.body.append(data);
    return {};
  }
  void abort() override { reply.transferOk = false; }
  Reply reply;

 private:
  qs::http::Headers header_;
};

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
