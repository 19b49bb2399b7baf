// The HTTPS client on its own: connection reuse, proxy settings from the environment,
// redirects handed back, deadlines and streamed bodies.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdlib>

#include "account_support.h"
#include "https-client.h"

namespace qstest {
namespace {

// A name lookup that hangs: the host name below blocks in getaddrinfo until the test
// releases it (or a safety limit passes); every other name goes to the C library.
constexpr const char* kStalledHost = "resolver-stall.test";
struct StalledResolver {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false, gaveUp = false;

  void arm() {
    std::lock_guard lock(mu);
    entered = released = gaveUp = false;
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  bool waitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered; });
  }
  // True while a lookup is still blocked, i.e. the caller did not wait for it.
  bool stillBlocked() {
    std::lock_guard lock(mu);
    return entered && !released && !gaveUp;
  }
  void block() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    gaveUp = !cv.wait_for(lock, 15s, [&] { return released; });
  }
} stalledResolver;

}  // namespace
}  // namespace qstest

extern "C" int getaddrinfo(const char* __restrict name, const char* __restrict service,
                           const struct addrinfo* __restrict req, struct addrinfo** __restrict pai) {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (name && std::string_view(name) == qstest::kStalledHost) {
    qstest::stalledResolver.block();
    return EAI_AGAIN;
  }
  return real(name, service, req, pai);
}

namespace qstest {
namespace {

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { up = new NodeProcess({sourcePath("tests/site/scripted.mjs")}); }
  static void TearDownTestSuite() { delete up; }
  void SetUp() override {
    for (auto v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(v);
    up->control({{"plan",
                  {{"GET /a", {{"status", 200}, {"body", "hello"}}},
                   {"GET /moved", {{"status", 302}, {"headers", json::array({json::array({"Location", "/a"})})}}},
                   {"GET /stall", {{"stall", true}}},
                   {"POST /echo", {{"status", 201}, {"body", "{}"}}}}}});
  }
  std::unique_ptr<qs::HttpsClient> client() { return qs::newHttpsClient({std::chrono::milliseconds(10000), up->ca()}); }

  // Status and body of one GET, or the error's message as the body and status -1.
  std::pair<int, std::string> get(qs::HttpsClient& c, const std::string& path,
                                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    qs::ClientRequest req;
    req.method = "GET";
    req.url = up->origin() + path;
    req.deadline = deadline;
    auto r = c.send(req);
    if (r.err) return {-1, r.err.message()};
    auto body = qs::http::readAll(r.value->body(), 1 << 20);
    return {r.value->status, body.value};
  }

  static NodeProcess* up;
};
NodeProcess* ClientTest::up = nullptr;

TEST_F(ClientTest, ConnectionsAreReusedUntilClosedWhenIdle) {
  auto c = client();
  auto mark = up->lineCount();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(*c, "/a"), std::make_pair(200, std::string("hello")));
  EXPECT_EQ(up->eventsSince(mark, "tls").size(), 1u);
  c->closeIdleConnections();
  EXPECT_EQ(get(*c, "/a").first, 200);
  EXPECT_EQ(up->eventsSince(mark, "tls", 2).size(), 2u);
}

TEST_F(ClientTest, RedirectsAreHandedBackUnchanged) {
  auto c = client();
  qs::ClientRequest req;
  req.method = "GET";
  req.url = up->origin() + "/moved";
  auto mark = up->lineCount();
  auto r = c->send(req);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value->status, 302);
  EXPECT_EQ(r.value->header.get("Location"), "/a");
  EXPECT_EQ(up->requestsSince(mark), std::vector<std::string>{"GET /moved"});
}

TEST_F(ClientTest, DeadlineAndCancellationEndAStalledExchange) {
  auto c = client();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(get(*c, "/stall", t0 + 300ms).first, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  std::stop_source stop;
  qs::ClientRequest req;
  req.method = "GET";
  req.url = up->origin() + "/stall";
  req.cancel = stop.get_token();
  // Cancelled once the request is upstream, in the middle of the exchange.
  auto mark = up->lineCount();
  std::jthread stopper([&] {
    up->requestsSince(mark, 1);  // waits for it (at most 10 s)
    stop.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->send(req).err);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(get(*c, "/a").first, 200);  // the slot is usable again
}

// A time-out or a cancellation during a name lookup that hangs ends the exchange without
// waiting for the lookup, and the lookup's thread ends once the lookup returns.
TEST_F(ClientTest, AHangingNameLookupDoesNotHoldTheCaller) {
  auto c = client();
  int before = threadCount();
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    stalledResolver.arm();
    std::stop_source stop;
    qs::ClientRequest req;
    req.method = "GET";
    req.url = std::string("https://") + kStalledHost + "/a";
    req.cancel = stop.get_token();
    if (!cancel) req.deadline = std::chrono::steady_clock::now() + 300ms;
    std::jthread stopper([&] {
      if (cancel && stalledResolver.waitEntered()) stop.request_stop();
    });
    auto r = c->send(req);
    EXPECT_TRUE(r.err);
    EXPECT_TRUE(stalledResolver.stillBlocked()) << "the exchange waited for the name lookup";
    stalledResolver.release();
  }
  EXPECT_EQ(get(*c, "/a").first, 200);  // the slots are usable again
  for (int i = 0; i < 100 && threadCount() > before; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_LE(threadCount(), before);
}

// A request body arrives upstream as it is produced, in pieces, with no declared length.
TEST_F(ClientTest, RequestBodyIsStreamed) {
  class Pieces final : public qs::http::BodyReader {
   public:
    qs::Result<std::size_t> read(char* buf, std::size_t n) override {
      if (left_ == 0) return std::size_t{0};
      std::size_t k = std::min({n, left_, std::size_t{7000}});
      std::fill_n(buf, k, 'p');
      left_ -= k;
      return k;
    }
    std::size_t left_ = 3000000;
  } body;
  auto c = client();
  qs::ClientRequest req;
  req.method = "POST";
  req.url = up->origin() + "/echo";
  req.body = &body;
  auto mark = up->lineCount();
  auto r = c->send(req);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value->status, 201);
  auto e = up->waitRequest(mark, "POST", "/echo");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["bodyLength"], 3000000);
  EXPECT_EQ(rawHeader(*e, "Transfer-Encoding"), std::vector<std::string>{"chunked"});
  EXPECT_TRUE(rawHeader(*e, "Content-Length").empty());
}

TEST_F(ClientTest, ProxyComesFromTheEnvironment) {
  NodeProcess proxy({sourcePath("tests/site/connect-proxy.mjs")});
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.hello()["port"].get<int>());
  std::string target = up->origin().substr(std::string("https://").size());
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    bool tunnelled;
  } cases[] = {
      {{}, false},
      {{{"HTTPS_PROXY", proxyUrl}}, true},
      {{{"https_proxy", proxyUrl}}, true},
      {{{"HTTPS_PROXY", proxyUrl}, {"NO_PROXY", "localhost"}}, false},
      {{{"HTTPS_PROXY", proxyUrl}, {"NO_PROXY", "example.org,localhost"}}, false},
      {{{"HTTPS_PROXY", proxyUrl}, {"NO_PROXY", "example.org"}}, true},
      {{{"HTTPS_PROXY", proxyUrl}, {"no_proxy", "*"}}, false},
  };
  for (auto& c : cases) {
    std::string trace;
    for (auto& [k, v] : c.env) {
      setenv(k, v.c_str(), 1);
      trace += std::string(k) + "=" + v + " ";
    }
    SCOPED_TRACE(trace);
    auto mark = proxy.lineCount();
    auto cl = client();
    EXPECT_EQ(get(*cl, "/a").first, 200);
    auto tunnels = proxy.eventsSince(mark, "connect", c.tunnelled ? 1 : 0);
    EXPECT_EQ(tunnels.size(), c.tunnelled ? 1u : 0u);
    if (!tunnels.empty()) EXPECT_EQ(tunnels[0]["target"], target);
    for (auto v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(v);
  }
}

}  // namespace
}  // namespace qstest
