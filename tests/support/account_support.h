// Test helpers for the account proxy: Node upstreams (the reference site and the
// scripted one) as child processes, and calls to the proxy through the studio server.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_http.h"
#include "http.h"

extern char** environ;

namespace qstest {

using json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string sourcePath(const std::string& rel) { return std::string(QS_SOURCE_DIR) + "/" + rel; }

// `node SCRIPT ARGS...` with its stdin and stdout on pipes. stdout is read line by line as
// JSON: the first line is the greeting, every later one an event. Closing stdin ends it.
class NodeProcess {
 public:
  explicit NodeProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    args.insert(args.begin(), "node");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc) throw std::runtime_error("couldn't start node");
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { readLines(); });
    auto first = waitLine(0, 30s);
    if (!first) throw std::runtime_error("node process did not start: " + args[1]);
    hello_ = *first;
  }

  ~NodeProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    if (kill(pid_, 0) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    ::close(stdout_);
  }

  const json& hello() const { return hello_; }
  std::string origin() const { return hello_["origin"]; }
  std::string ca() const { return hello_["ca"]; }

  // Sends one control line and waits until it was applied.
  void control(const json& msg) {
    std::size_t from = lineCount();
    std::string line = msg.dump() + "\n";
    if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("write");
    if (!waitEvent(
            from, [](const json& e) { return e.value("event", "") == "ok"; }, 10s))
      throw std::runtime_error("control line not applied");
  }

  // Number of lines so far (a mark for the *Since calls).
  std::size_t lineCount() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

  std::optional<json> waitEvent(std::size_t from, const std::function<bool(const json&)>& pred,
                                std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (pred(lines_[i])) return found = lines_[i], true;
      return eof_;
    });
    return found;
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

  // Events of `kind` since `from`, after waiting (a little) for at least `atLeast` of them:
  // the test reads the child's output on its own thread.
  std::vector<json> eventsSince(std::size_t from, const std::string& kind, std::size_t atLeast = 0) {
    std::unique_lock lock(mu_);
    auto count = [&] {
      std::size_t n = 0;
      for (std::size_t i = from; i < lines_.size(); ++i) n += lines_[i].value("event", "") == kind;
      return n;
    };
    cv_.wait_for(lock, 5s, [&] { return count() >= atLeast || eof_; });
    std::vector<json> out;
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].value("event", "") == kind) out.push_back(lines_[i]);
    return out;
  }

  // Upstream requests since `from`, as "METHOD url". With `atLeast` 0 the list is complete:
  // the test sends a request of its own to the site and takes every request logged before
  // it (whatever the code under test sent before the test asked has arrived by then).
  std::vector<std::string> requestsSince(std::size_t from, std::size_t atLeast = 0) {
    std::vector<std::string> out;
    if (atLeast == 0) {
      static std::atomic<int> n{0};
      const std::string marker = "/qs-test-marker-" + std::to_string(n++);
      sendMarker(marker);
      std::unique_lock lock(mu_);
      std::size_t end = 0;
      cv_.wait_for(lock, 10s, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i)
          if (lines_[i].value("event", "") == "request" && lines_[i].value("url", "") == marker) return end = i, true;
        return eof_;
      });
      if (end == 0) return {"<the test's own request never arrived>"};
      for (std::size_t i = from; i < end; ++i)
        if (lines_[i].value("event", "") == "request")
          out.push_back(lines_[i]["method"].get<std::string>() + " " + lines_[i]["url"].get<std::string>());
      return out;
    }
    for (auto& e : eventsSince(from, "request", atLeast))
      out.push_back(e["method"].get<std::string>() + " " + e["url"].get<std::string>());
    return out;
  }

 private:
  // One GET of `path` straight to the site, its answer ignored.
  void sendMarker(const std::string& path) {
    CURL* e = curl_easy_init();
    const std::string url = origin() + path, caFile = ca();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(
        e, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
    curl_easy_perform(e);
    curl_easy_cleanup(e);
  }

  std::optional<json> waitLine(std::size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return lines_.size() > index || eof_; });
    if (lines_.size() > index) return lines_[index];
    return std::nullopt;
  }

  void readLines() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, n);
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        json j = json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(j));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> lines_;
  bool eof_ = false;
  json hello_;
};

// The value of header `name` in a raw header list [name, value, name, value, ...].
inline std::vector<std::string> rawHeader(const json& request, const std::string& name) {
  std::vector<std::string> out;
  const auto& h = request["headers"];
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    if (qs::http::equalFold(h[i].get<std::string>(), name)) out.push_back(h[i + 1]);
  return out;
}

inline NodeProcess startReferenceSite(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{sourcePath("tests/site/server.mjs"), "--events"};
  args.insert(args.end(), extra.begin(), extra.end());
  return NodeProcess(args);
}

// Proofs of the fixture accounts (tests/site/fixtures/accounts.json).
inline const std::string kAdaProof = "DeoUCKGpTXzr6CvzSpLsaI6A6qDwHwWHlJOOXfW52YQ";    // ada / lovelace-1815
inline const std::string kGraceProof = "pHmjpMT_awoXnYk1a9jchgIKdmBcA6ZDj5LQvsvVt3w";  // grace / hopper-1906

inline int threadCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace qstest
