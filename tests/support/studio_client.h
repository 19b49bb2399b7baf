// A raw HTTP/1.1 client for the studio server tests: real sockets on loopback, bytes
// written exactly as given (so malformed requests can be sent), every wait bounded.
#pragma once

#include <utility>  // before Boost.Asio (GCC 12)

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#endif

namespace studiotest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Response {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (equalFold(k, name)) return v;
    return std::nullopt;
  }
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& [k, v] : headers)
      if (equalFold(k, name)) ++n;
    return n;
  }
  bool has(std::string_view name) const { return header(name).has_value(); }
};

struct Timeout : std::runtime_error {
  Timeout() : std::runtime_error("timed out") {}
};

// One client connection. Reads return what arrived; the end of the stream (or a reset)
// is reported as `closed()`.
class Client {
 public:
  explicit Client(unsigned short port) : sock_(ioc_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    sock_.set_option(tcp::no_delay(true));
  }

  void send(std::string_view bytes) {
    if (!writeAll(bytes)) throw std::runtime_error("send failed");
  }

  // Sends and swallows errors (the server may have closed already).
  bool trySend(std::string_view bytes) { return writeAll(bytes); }

  // Reads some bytes into the buffer; false at the end of the stream or on an error.
  // Throws Timeout when nothing arrives within `timeout`.
  bool readMore(std::chrono::milliseconds timeout) {
    char buf[65536];
    boost::system::error_code result;
    std::size_t got = 0;
    bool done = false;
    sock_.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      result = ec;
      got = n;
      done = true;
    });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
      sock_.cancel();
      ioc_.restart();
      ioc_.run();
      throw Timeout();
    }
    if (result || got == 0) {
      closed_ = true;
      return false;
    }
    in_.append(buf, got);
    return true;
  }

  // Waits until the server ends the connection; false when it stays open for `timeout`.
  bool waitClosed(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      try {
        readMore(left);
      } catch (const Timeout&) {
        return false;
      }
    }
    return true;
  }

  // Reads one response. `head`: the request was HEAD (no body follows the headers).
  Response read(bool head = false, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    auto more = [&] {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) throw Timeout();
      if (!readMore(left)) throw std::runtime_error("connection closed before the response ended");
    };
    for (;;) {
      Response r;
      std::size_t headEnd;
      while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos) more();
      std::string headText = in_.substr(0, headEnd);
      in_.erase(0, headEnd + 4);
      auto lineEnd = headText.find("\r\n");
      r.statusLine = headText.substr(0, lineEnd);
      if (r.statusLine.size() < 12 || r.statusLine.compare(0, 5, "HTTP/") != 0)
        throw std::runtime_error("bad status line: " + r.statusLine);
      r.status = std::stoi(r.statusLine.substr(9, 3));
      std::size_t pos = lineEnd == std::string::npos ? headText.size() : lineEnd + 2;
      while (pos < headText.size()) {
        auto e = headText.find("\r\n", pos);
        if (e == std::string::npos) e = headText.size();
        std::string line = headText.substr(pos, e - pos);
        auto colon = line.find(':');
        if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
        pos = e + 2;
      }
      if (r.status >= 100 && r.status < 200) continue;  // interim answer
      bool noBody = head || r.status == 204 || r.status == 304;
      if (noBody) return r;
      if (auto te = r.header("Transfer-Encoding"); te && equalFold(*te, "chunked")) {
        for (;;) {
          std::size_t le;
          while ((le = in_.find("\r\n")) == std::string::npos) more();
          std::size_t size = std::stoul(in_.substr(0, le), nullptr, 16);
          in_.erase(0, le + 2);
          while (in_.size() < size + 2) more();
          r.body.append(in_, 0, size);
          in_.erase(0, size + 2);
          if (size == 0) return r;
        }
      }
      if (auto cl = r.header("Content-Length")) {
        std::size_t n = std::stoul(*cl);
        while (in_.size() < n) more();
        r.body = in_.substr(0, n);
        in_.erase(0, n);
        return r;
      }
      // Delimited by the end of the connection.
      while (!closed_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms) throw Timeout();
        readMore(left);
      }
      r.body = std::move(in_);
      in_.clear();
      return r;
    }
  }

  bool closed() const { return closed_; }
  const std::string& pending() const { return in_; }
  tcp::socket& socket() { return sock_; }

  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  // Tests write from a second thread while the first reads, which Asio's socket object
  // does not allow (both sides touch its state), so on POSIX the bytes go to the socket
  // directly; it may be in non-blocking mode for a pending read.
  bool writeAll(std::string_view bytes) {
#ifdef _WIN32
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
#else
    const int fd = sock_.native_handle();
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd out{fd, POLLOUT, 0};
        ::poll(&out, 1, -1);
      } else {
        return false;
      }
    }
    return true;
#endif
  }

  asio::io_context ioc_;
  tcp::socket sock_;
  std::string in_;
  bool closed_ = false;
};

}  // namespace studiotest
