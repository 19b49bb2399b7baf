// The Node test upstreams (the reference site, the scripted upstream) for Windows test
// programs under Wine, reached through site-bridge.mjs, the launcher that runs the
// program (QS_SITE_BRIDGE names its address). Same calls as the POSIX NodeProcess.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http.h"

namespace qstest {

using json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string sourcePath(const std::string& rel) { return std::string(QS_SOURCE_DIR) + "/" + rel; }

// A Linux path as Wine's Z: drive shows it.
inline std::string winePath(const std::string& unixPath) {
  std::string out = "Z:" + unixPath;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// One HTTP/1.0 exchange with the bridge; the body of the answer parsed as JSON.
inline json bridgeCall(const std::string& method, const std::string& target, const std::string& body = "") {
  // A function-local static, so Winsock starts once, on the first call, whichever thread makes it.
  // The outcome is kept: after a failed start every later call throws.
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  const char* where = std::getenv("QS_SITE_BRIDGE");
  if (!started || !where) throw std::runtime_error("run this program through tests/windows-host/site-bridge.mjs");
  std::string address(where);
  auto colon = address.find(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    throw std::runtime_error("couldn't reach the site bridge");
  }
  DWORD limit = 40000;  // a stalled bridge fails the test instead of hanging it
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  std::string req = method + " " + target +
                    " HTTP/1.0\r\nHost: bridge\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  send(s, req.data(), static_cast<int>(req.size()), 0);
  std::string answer;
  char buf[65536];
  // HTTP/1.0 without keep-alive: the closed connection marks the end of the answer, and recv then
  // gives 0. An error or the receive time-out gives a negative count and ends the loop too; an
  // answer cut short then fails at the missing head or in the JSON parse.
  for (int n; (n = recv(s, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  closesocket(s);
  auto head = answer.find("\r\n\r\n");
  if (head == std::string::npos) throw std::runtime_error("bad answer from the site bridge");
  return json::parse(answer.substr(head + 4));
}

class NodeProcess {
 public:
  explicit NodeProcess(std::vector<std::string> args) {
    // The entry must be a path made by sourcePath. With /src as the source root, the 5 characters
    // of /src/ go and tests/x.mjs stays.
    args[0] = args[0].substr(std::string(QS_SOURCE_DIR).size() + 1);  // the bridge takes it from the source root
    id_ = bridgeCall("POST", "/start", json(args).dump())["id"];
    // The first line is the greeting that origin() and ca() read from. The 30-second wait has to
    // stay under bridgeCall's 40-second receive limit, or the socket would give up first.
    fetch(0, 30s);
    if (lines_.empty()) throw std::runtime_error("node process did not start: " + args[0]);
    hello_ = lines_[0];
  }
  ~NodeProcess() {
    try {
      bridgeCall("POST", "/stop/" + std::to_string(id_));
    } catch (...) {
    }
  }

  const json& hello() const { return hello_; }
  std::string origin() const { return hello_["origin"]; }
  std::string ca() const { return winePath(hello_["ca"]); }

  // The mark is taken before the line is sent, so an ok for an earlier control line isn't taken
  // for this one's. On return the upstream has answered ok.
  void control(const json& msg) {
    std::size_t from = lineCount();
    bridgeCall("POST", "/control/" + std::to_string(id_), msg.dump());
    if (!waitEvent(
            from, [](const json& e) { return e.value("event", "") == "ok"; }, 10s))
      throw std::runtime_error("control line not applied");
  }

  // Fetches without waiting, so the count covers what the bridge already holds. Callers use it as
  // the mark from which later events are searched.
  std::size_t lineCount() {
    fetch(lines_.size(), 0ms);
    return lines_.size();
  }

  // Looks through the lines already held before asking for more, so an event that came early is
  // still found. Lines of the last fetch are searched before the ended flag or the deadline stops
  // the wait.
  std::optional<json> waitEvent(std::size_t from, const std::function<bool(const json&)>& pred,
                                std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (std::size_t seen = from;;) {
      for (; seen < lines_.size(); ++seen)
        if (pred(lines_[seen])) return lines_[seen];
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ended_) return std::nullopt;
      fetch(lines_.size(), std::min(left, std::chrono::milliseconds(2000)));
    }
  }

  std::optional<json> waitRequest(std::size_t from, const std::string& method, const std::string& urlPrefix,
                                  std::chrono::milliseconds timeout = 10s) {
    return waitEvent(
        from,
        [&](const json& e) {
          return e.value("event", "") == "request" && e["method"] == method &&
                 e["url"].get<std::string>().starts_with(urlPrefix);
        },
        timeout);
  }

  // Waits up to 5 seconds for atLeast matches, then returns what there is, which can be fewer, so
  // callers check the size before indexing.
  std::vector<json> eventsSince(std::size_t from, const std::string& kind, std::size_t atLeast = 0) {
    auto count = [&] {
      std::size_t n = 0;
      for (std::size_t i = from; i < lines_.size(); ++i) n += lines_[i].value("event", "") == kind;
      return n;
    };
    auto until = std::chrono::steady_clock::now() + 5s;
    fetch(lines_.size(), 0ms);
    while (count() < atLeast && !ended_ && std::chrono::steady_clock::now() < until) fetch(lines_.size(), 500ms);
    std::vector<json> out;
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].value("event", "") == kind) out.push_back(lines_[i]);
    return out;
  }

  std::vector<std::string> requestsSince(std::size_t from, std::size_t atLeast = 0) {
    if (atLeast == 0) std::this_thread::sleep_for(100ms);  // lets a stray late line arrive
    std::vector<std::string> out;
    for (auto& e : eventsSince(from, "request", atLeast))
      out.push_back(e["method"].get<std::string>() + " " + e["url"].get<std::string>());
    return out;
  }

 private:
  void fetch(std::size_t from, std::chrono::milliseconds wait) {
    json r = bridgeCall("GET", "/lines/" + std::to_string(id_) + "?from=" + std::to_string(from) +
                                   "&wait=" + std::to_string(wait.count()));
    // Each entry is a string holding JSON of its own, hence the second parse. With exceptions off,
    // a malformed line becomes a discarded value and still takes its place, which keeps the
    // indices in step with the from sent to the bridge.
    for (auto& line : r["lines"]) lines_.push_back(json::parse(line.get<std::string>(), nullptr, false));
    ended_ = r["ended"];
  }

  long long id_ = 0;
  std::vector<json> lines_;
  bool ended_ = false;
  json hello_;
};

inline std::vector<std::string> rawHeader(const json& request, const std::string& name) {
  std::vector<std::string> out;
  const auto& h = request["headers"];
  // Headers come as one flat list, name then value, so the step is 2, and i + 1 leaves out a name
  // without a value. Repeated headers give one entry each, in order.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    if (qs::http::equalFold(h[i].get<std::string>(), name)) out.push_back(h[i + 1]);
  return out;
}

}  // namespace qstest
