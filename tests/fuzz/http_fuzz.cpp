// libFuzzer target: any bytes sent to a running studio server on loopback, as one
// connection whose sending side then closes. Exercises the request line, header and
// body framing, target decoding and cleaning, the gate, the routes and byte ranges.
// In the input "@P" stands for the secret prefix's digits and "@H" for the studio host,
// so that inputs can reach past the gate. The server must never crash or hang, must
// answer nothing but well-formed status lines, and must keep serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  static Target t;
  if (!t.studio) {
    char dir[] = "/tmp/qs-http-fuzz-XXXXXX";
    require(::mkdtemp(dir) != nullptr, "a data folder");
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

// Sends `request`, closes the sending side and reads until the server closes.
std::string roundTrip(const Target& t, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  require(fd >= 0, "a socket");
  timeval tv{20, 0};  // beyond every time-out of the server: a hang
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(t.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "the server accepts");
  for (std::size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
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
