// libFuzzer target: any bytes sent to a running studio server on loopback, as one
// connection whose sending side then closes. Exercises the request line, header and
// body framing, target decoding and cleaning, the gate, the routes and byte ranges.
// In the input "@P" stands for the secret prefix's digits and "@H" for the studio host,
// so that inputs can reach past the gate. The server must never crash or hang, must
// answer nothing but well-formed status lines, and must keep serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "studio.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// For a failed system call: the reason goes with the message.
void requireCall(bool ok, const char* what) {
  if (!ok) {
    int e = errno;
    std::fprintf(stderr, "invariant broken: %s (errno %d: %s)\n", what, e, std::strerror(e));
    std::abort();
  }
}

struct Target {
  std::unique_ptr<qs::Studio> studio;
  std::string dir, host, digits;
  unsigned short port = 0;
  ~Target() {
    if (studio) studio->close();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Target& target() {
  // OpenSSL first: its clean-up at exit then comes after the studio's close, whose
  // threads give their OpenSSL state back as they end (mesh calls reach the HTTPS client).
  static const bool sslReady = OPENSSL_init_ssl(0, nullptr) == 1;
  static Target t;
  if (!t.studio) {
    require(sslReady, "OpenSSL starts");
    std::string dir = (std::filesystem::temp_directory_path() / "qs-http-fuzz-XXXXXX").string();
    require(::mkdtemp(dir.data()) != nullptr, "a data folder");
    t.dir = dir;
    qs::StudioOptions o;
    o.siteOrigin = "https://127.0.0.1:1";  // account calls fail at once, never over the network
    auto s = qs::openStudio(dir, o);
    require(!s.err, "the studio opens");
    t.studio = std::move(s.value);
    const std::string& url = t.studio->url;  // http://127.0.0.1:PORT/DIGITS/
    auto hostEnd = url.find('/', 7);
    t.host = url.substr(7, hostEnd - 7);
    t.digits = url.substr(hostEnd + 1, 48);
    t.port = static_cast<unsigned short>(std::stoi(t.host.substr(t.host.find(':') + 1)));
  }
  return t;
}

std::string expand(const std::uint8_t* data, std::size_t size, const Target& t) {
  std::string out;
  out.reserve(size + 64);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '@' && i + 1 < size && (data[i + 1] == 'P' || data[i + 1] == 'H')) {
      out += data[i + 1] == 'P' ? t.digits : t.host;
      ++i;
    } else {
      out += static_cast<char>(data[i]);
    }
  }
  return out;
}

constexpr int kHangSeconds = 20;  // beyond every time-out of the server: a hang

// connect() that survives a signal. libFuzzer's -timeout runs on a SIGALRM interval
// timer, and a signal ends a blocking connect() with EINTR (it is never restarted)
// while the handshake goes on in the kernel: wait for its outcome instead of failing.
int connectThroughSignals(int fd, const sockaddr_in& a) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return 0;
  if (errno != EINTR) return -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kHangSeconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, left.count() > 0 ? int(left.count()) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err == 0) return 0;
    errno = err;
    return -1;
  }
}

// Sends `request`, closes the sending side and reads until the server closes.
// A signal (see above) interrupts send() and recv() too; they are retried.
std::string roundTrip(const Target& t, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  requireCall(fd >= 0, "a socket");
  timeval tv{kHangSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(t.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  requireCall(connectThroughSignals(fd, a) == 0, "the server accepts");
  for (std::size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close early (a refused or oversized request)
    off += std::size_t(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      in.append(buf, std::size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    require(!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)), "the server answers or closes in time");
    break;  // end of stream, or a reset
  }
  ::close(fd);
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Target& t = target();
  std::string answer = roundTrip(t, expand(data, size, t));
  require(answer.empty() || answer.rfind("HTTP/1.", 0) == 0, "an answer starts with a status line");
  if (answer.size() >= 12) {
    const char* s = answer.data() + 9;
    require(s[0] >= '1' && s[0] <= '5' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' && s[2] <= '9' && s[3] == ' ',
            "a three-digit status");
  }
  // Now and then: the server still serves its page.
  static unsigned n = 0;
  if (++n % 128 == 0) {
    std::string page = roundTrip(t, "GET /" + t.digits + "/ HTTP/1.1\r\nHost: " + t.host + "\r\n\r\n");
    require(page.rfind("HTTP/1.1 200 ", 0) == 0, "the server keeps serving");
  }
  return 0;
}
