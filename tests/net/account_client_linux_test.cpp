// The HTTPS client on its own: connection reuse, proxy settings from the environment,
// redirects handed back, deadlines and streamed bodies; exchanges on an io_context.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "account_support.h"
#include "https-client.h"

namespace qstest {
namespace {

// A name lookup that hangs: the host name below blocks in getaddrinfo until the test
// releases it (or a safety limit passes); every other name goes to the C library.
constexpr const char* kStalledHost = "resolver-stall.test";
// A name of the loopback address that the test site's certificate does not carry.
constexpr const char* kOtherName = "other-name.test";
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
  if (name && std::string_view(name) == qstest::kOtherName) return real("127.0.0.1", service, req, pai);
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
    json bigHead = json::array();  // 300 KB of fields, each of them small
    for (int i = 0; i < 6; ++i) bigHead.push_back(json::array({"X-Big-" + std::to_string(i), std::string(50000, 'h')}));
    up->control({{"plan",
                  {{"GET /a", {{"status", 200}, {"body", "hello"}}},
                   {"GET /moved", {{"status", 302}, {"headers", json::array({json::array({"Location", "/a"})})}}},
                   {"GET /stall", {{"stall", true}}},
                   {"GET /interim", {{"status", 200}, {"interim", true}, {"body", "after 102"}}},
                   {"GET /gzip", {{"status", 200}, {"gzip", true}, {"repeat", {"zip", 30000}}}},
                   {"GET /close", {{"status", 200}, {"closeAfter", true}, {"body", "closing"}}},
                   {"GET /bighead", {{"status", 200}, {"headers", bigHead}}},
                   {"GET /bigfield",
                    {{"status", 200}, {"headers", json::array({json::array({"X-Big", std::string(100000, 'h')})})}}},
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

  // What an exchange started with start() reported.
  struct Answer {
    int status = -1;
    std::string body;
    std::string error;
    qs::http::Headers header;
  };

  // One exchange on `io` (this thread runs it), to its end. The io_context keeps its
  // connections from one exchange to the next.
  Answer startAndRun(qs::HttpsClient& c, boost::asio::io_context& io, const std::string& url) {
    struct Events final : qs::ExchangeEvents {
      Answer answer;
      bool ended = false;
      std::shared_ptr<qs::AsyncExchange> ex;
      void onHead(int status, const qs::http::Headers& h) override {
        answer.status = status;
        answer.header = h;
      }
      void onBody(std::string_view data) override {
        answer.body.append(data);
        ex->resume();
      }
      void onEnd(qs::Error err) override {
        ended = true;
        if (err) answer.error = err.message().empty() ? "error" : err.message();
      }
    };
    auto events = std::make_shared<Events>();
    qs::ClientRequest req;
    req.method = "GET";
    req.url = url;
    events->ex = c.start(io, req, events);
    if (!events->ex) return {-1, "", "not started", {}};
    io.restart();
    while (!events->ended && io.run_one_for(15s) > 0) {
    }
    events->ex.reset();
    return events->answer;
  }

  static NodeProcess* up;
};
NodeProcess* ClientTest::up = nullptr;

TEST_F(ClientTest, ConnectionsAreReusedUntilClosedWhenIdle) {
  auto c = client();
  auto mark = up->lineCount();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(*c, "/a"), std::make_pair(200, std::string("hello")));
  EXPECT_EQ(up->eventsSince(mark, "tls", 1).size(), 1u);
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
    // An exchange on an io_context goes the same way.
    boost::asio::io_context io;
    EXPECT_EQ(startAndRun(*cl, io, up->origin() + "/a").status, 200);
    auto tunnels = proxy.eventsSince(mark, "connect", c.tunnelled ? 2 : 0);
    EXPECT_EQ(tunnels.size(), c.tunnelled ? 2u : 0u);
    for (auto& t : tunnels) EXPECT_EQ(t["target"], target);
    for (auto v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(v);
  }
}

// Exchanges on an io_context: answers as the site framed them, interim answers skipped,
// redirects handed back, decoding, the caps of a response head, and one connection for
// every answer.
TEST_F(ClientTest, ExchangesOnAnIoContext) {
  std::string zipped;
  for (int i = 0; i < 30000; ++i) zipped += "zip";
  struct Case {
    std::string path;
    int status;
    std::string body;
    bool failed;
  } cases[] = {
      {"/a", 200, "hello", false}, {"/interim", 200, "after 102", false}, {"/gzip", 200, zipped, false},
      {"/moved", 302, "", false},  {"/a", 200, "hello", false},           {"/bighead", -1, "", true},
      {"/bigfield", -1, "", true},  // within the cap, but more than one field can hold
  };
  auto c = client();
  boost::asio::io_context io;
  auto mark = up->lineCount();
  for (auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = startAndRun(*c, io, up->origin() + k.path);
    EXPECT_EQ(r.status, k.status);
    EXPECT_TRUE(r.body == k.body) << r.body.size() << " bytes";
    EXPECT_EQ(!r.error.empty(), k.failed) << r.error;
    if (k.path == "/moved") EXPECT_EQ(r.header.get("Location"), "/a");
    if (k.path == "/gzip") EXPECT_FALSE(r.header.has("Content-Encoding"));
  }
  // One connection for every answer; a refused head ends its connection. (The site's
  // event lines come on their own: wait for the second.)
  EXPECT_EQ(up->eventsSince(mark, "tls", 2).size(), 2u);
}

// The site may close a kept connection at any time: the next exchange finds it closed
// before any answer and sends its request once more on a new connection.
TEST_F(ClientTest, AConnectionTheSiteClosedIsReplaced) {
  auto c = client();
  boost::asio::io_context io;
  EXPECT_EQ(startAndRun(*c, io, up->origin() + "/close").body, "closing");
  std::this_thread::sleep_for(100ms);  // the close has arrived
  auto mark = up->lineCount();
  auto r = startAndRun(*c, io, up->origin() + "/a");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(up->eventsSince(mark, "tls", 1).size(), 1u);
  EXPECT_EQ(up->requestsSince(mark), std::vector<std::string>{"GET /a"});  // sent once
}

// Both ways of sending trust the site only with a certificate of a trusted authority for
// the name or address asked for.
TEST_F(ClientTest, TheSitesCertificateIsChecked) {
  std::string port = up->origin().substr(up->origin().rfind(':'));
  struct Case {
    std::string what, origin;
    bool trusted;  // the test authority is trusted
    bool ok;
  } cases[] = {
      {"trusted authority", "https://localhost" + port, true, true},
      {"address in the certificate", "https://127.0.0.1" + port, true, true},
      {"unknown authority", "https://localhost" + port, false, false},
      {"name not in the certificate", std::string("https://") + kOtherName + port, true, false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = qs::newHttpsClient({std::chrono::milliseconds(10000), k.trusted ? up->ca() : ""});
    qs::ClientRequest req;
    req.method = "GET";
    req.url = k.origin + "/a";
    auto sent = c->send(req);
    EXPECT_EQ(!sent.err, k.ok) << (sent.err ? sent.err.message() : "");
    boost::asio::io_context io;
    auto r = startAndRun(*c, io, k.origin + "/a");
    EXPECT_EQ(r.status, k.ok ? 200 : -1) << r.error;
  }
}

}  // namespace
}  // namespace qstest
