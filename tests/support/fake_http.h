// In-process stand-ins for the page's side of a service call: a request body from a
// string and a response writer that records the answer. Portable: shared by the Linux
// and Windows tests.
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

}  // namespace qstest
