// Transport-neutral HTTP types shared by the studio server, the service routes,
// the account proxy and the HTTPS client. Handlers run on a task of their own and
// may block: bodies are read and written as streams.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace qs::http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // First value of `name`, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  void set(std::string_view name, std::string_view value);  // replaces all
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalFold(std::string_view a, std::string_view b);

// A body as a stream. read() returns 0 at the end; an error ends the stream.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // Reads until `buf` holds `n` bytes or the body ends; how many it holds. Each time more
  // have come, `arrived(have)` runs on the calling thread with the count in place so far,
  // while the rest goes on arriving (where the server can) instead of waiting for it.
  virtual Result<std::size_t> readFill(char* buf, std::size_t n, const std::function<void(std::size_t)>& arrived);
};

// Reads at most `limit` bytes; more than that is an error ("body too large").
Result<std::string> readAll(BodyReader& body, std::size_t limit);

struct Request {
  std::string method;
  std::string path;      // decoded path, as routed (prefixes already removed)
  std::string rawQuery;  // without '?'
  // The authority of an absolute-form target ("http://host:port/path"), as sent; the Host
  // header is left as the client sent it.
  std::optional<std::string> authority;
  Headers header;
  BodyReader* body = nullptr;  // never null inside a handler (empty body reads 0)
  std::stop_token context;     // stops when the client goes away or the server closes
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status line and headers; later calls are ignored. Content-Length set in
  // header() is honoured, otherwise the body is chunked (or empty for 204/304/HEAD).
  virtual void writeHeader(int status) = 0;
  // Writes body bytes, sending the header with 200 first if it was not sent.
  virtual Error write(std::string_view data) = 0;
  // Sends everything written so far and ends the answer; later writes are dropped. For a
  // handler that must know the answer is out before it releases something.
  virtual Error finish() { return {}; }
  // Ends the answer as broken: the client sees the body cut short (the connection closes
  // without completing it), never a complete but truncated answer.
  virtual void abort() {}
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text error reply: status, text/plain type, nosniff, no Content-Length,
// body = message + "\n".
void errorReply(ResponseWriter& w, int status, std::string_view message);

// First value of query parameter `key` in a raw query (form decoding), "" when absent.
std::string queryValue(std::string_view rawQuery, std::string_view key);

// Form-style query-component escaping: space as '+', unreserved kept, rest %XX upper case.
std::string queryEscape(std::string_view s);

}  // namespace qs::http
