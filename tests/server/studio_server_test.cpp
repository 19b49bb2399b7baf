// The HTTP server under the studio with handlers of the test's own: blocking handlers on
// threads of their own, request bodies and responses as streams, the handler's context
// (stops when the client goes away and when the server closes), and errors of handlers.
#include <gtest/gtest.h>

#include "studio_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "http-server.h"

using namespace std::chrono_literals;
using studiotest::Client;
using studiotest::Response;

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the token stops; false after `timeout`.
bool waitStopped(std::stop_token token, std::chrono::milliseconds timeout) {
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  std::stop_callback cb(token, [&] {
    std::lock_guard lock(m);
    stopped = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  return cv.wait_for(lock, timeout, [&] { return stopped; });
}

// A server whose router hands every request to `handler`, except "/quick", answered at once.
struct TestServer {
  std::shared_ptr<qs::http::Server> server;
  unsigned short port = 0;
  std::string host;

  explicit TestServer(qs::http::Handler handler, qs::http::ServerOptions options = {}) {
    auto listened = qs::http::Server::listen("127.0.0.1", 0);
    if (listened.err) throw std::runtime_error(listened.err.message());
    server = listened.value;
    host = server->address();
    port = static_cast<unsigned short>(std::stoi(host.substr(host.find(':') + 1)));
    server->serve(
        [handler](qs::http::Request& r, qs::http::Reply& reply) -> qs::http::Handler {
          if (r.path == "/quick") {
            reply.body = "quick";
            reply.header.set("Content-Type", "text/plain");
            return nullptr;
          }
          reply.header.set("X-Preset", "yes");
          return handler;
        },
        options);
  }
  ~TestServer() { server->close(); }

  std::string requestText(const std::string& method, const std::string& target, const std::string& body = "",
                          const std::string& extra = "") const {
    std::string t = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra;
    if (!body.empty()) t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return t + "\r\n" + body;
  }
};

TEST(Server, HandlerGetsTheRequestAndItsHeadersAndStreamsABody) {
  TestServer s([](qs::http::ResponseWriter& w, qs::http::Request& r) {
    auto body = qs::http::readAll(*r.body, 1 << 20);
    w.header().set("Content-Type", "text/plain");
    w.header().set("X-Method", r.method);
    w.header().set("X-Path", r.path);
    w.header().set("X-Query", r.rawQuery);
    w.header().set("X-Seen-Preset", w.header().get("X-Preset").value_or("no"));
    w.header().set("X-Echo", r.header.get("X-Echo").value_or(""));
    w.writeHeader(201);
    w.write("got ");
    w.write(body ? body.value : std::string("error"));
  });
  Client c(s.port);
  c.send(s.requestText("POST", "/a%20b/c?x=1&y=%20", "hello body", "X-Echo: e\r\n"));
  Response r = c.read();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "got hello body");
  EXPECT_EQ(r.header("X-Method").value_or(""), "POST");
  EXPECT_EQ(r.header("X-Path").value_or(""), "/a b/c");
  EXPECT_EQ(r.header("X-Query").value_or(""), "x=1&y=%20");
  EXPECT_EQ(r.header("X-Seen-Preset").value_or(""), "yes");
  EXPECT_EQ(r.header("X-Preset").value_or(""), "yes");
  EXPECT_EQ(r.header("X-Echo").value_or(""), "e");
  // A small answer gets a Content-Length of its own; the connection stays open.
  EXPECT_EQ(r.header("Content-Length").value_or(""), "14");
  c.send(s.requestText("GET", "/quick"));
  EXPECT_EQ(c.read().body, "quick");
}

TEST(Server, ChunkedBodiesInBothDirections) {
  std::string big(300000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  TestServer s([&](qs::http::ResponseWriter& w, qs::http::Request& r) {
    auto body = qs::http::readAll(*r.body, 1 << 20);
    if (!body) return qs::http::errorReply(w, 400, "Bad body.");
    // Echo it back in pieces, without a declared length: chunked.
    for (std::size_t i = 0; i < body.value.size(); i += 7000) w.write(std::string_view(body.value).substr(i, 7000));
  });
  Client c(s.port);
  std::string chunked;
  for (std::size_t i = 0; i < big.size(); i += 65536) {
    std::size_t n = std::min<std::size_t>(65536, big.size() - i);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", n);
    chunked += std::string(hex) + "\r\n" + big.substr(i, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  c.send("PUT /echo HTTP/1.1\r\nHost: " + s.host + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked);
  Response r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Transfer-Encoding").value_or(""), "chunked");
  EXPECT_TRUE(r.body == big);
  // Keep-alive after a chunked exchange.
  c.send(s.requestText("GET", "/quick"));
  EXPECT_EQ(c.read().body, "quick");
}

TEST(Server, ContextStopsWhenTheClientGoesAway) {
  std::atomic<int> stopped{0};
  std::atomic<int> started{0};
  TestServer s([&](qs::http::ResponseWriter& w, qs::http::Request& r) {
    // The body is read first (the server watches the connection once it has been read).
    auto body = qs::http::readAll(*r.body, 1000);
    ++started;
    if (waitStopped(r.context, 20s)) ++stopped;
    w.write("late");
  });
  for (bool withBody : {false, true}) {
    int before = stopped;
    Client c(s.port);
    c.send(withBody ? s.requestText("PUT", "/wait", "abc") : s.requestText("GET", "/wait"));
    auto t0 = Clock::now();
    while (started < (withBody ? 2 : 1) && Clock::now() - t0 < 5s) std::this_thread::sleep_for(10ms);
    // Nothing tells when the server has begun to watch the connection after the handler
    // started: give it a moment before the client goes.
    std::this_thread::sleep_for(100ms);
    c.close();
    auto t1 = Clock::now();
    while (stopped == before && Clock::now() - t1 < 5s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stopped, before + 1) << (withBody ? "with body" : "without body");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t1).count(), 2.0);
  }
  // The server goes on.
  Client d(s.port);
  d.send(s.requestText("GET", "/quick"));
  EXPECT_EQ(d.read().status, 200);
}

TEST(Server, CloseStopsBlockedHandlersAndWaitsForThem) {
  std::atomic<int> stopped{0};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  auto s = std::make_unique<TestServer>([&](qs::http::ResponseWriter& w, qs::http::Request& r) {
    ++started;
    if (waitStopped(r.context, 30s)) ++stopped;
    // Writing after the close fails without hanging.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(w.write(std::string(100000, 'z')));
    ++finished;
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(s->port));
    clients.back()->send(s->requestText("GET", "/block"));
  }
  auto t0 = Clock::now();
  while (started < 4 && Clock::now() - t0 < 5s) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started, 4);
  t0 = Clock::now();
  s->server->close();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 1.0);
  // close() returned after every handler did.
  EXPECT_EQ(stopped, 4);
  EXPECT_EQ(finished, 4);
  for (auto& c : clients) EXPECT_TRUE(c->waitClosed(2s));
  s.reset();
}

TEST(Server, HandlerThatClosesItsOwnServerWaitsForTheOthersOnly) {
  std::atomic<int> started{0}, othersFinished{0};
  std::atomic<bool> closerReturned{false};
  std::shared_ptr<qs::http::Server> server;
  auto s = std::make_unique<TestServer>([&](qs::http::ResponseWriter&, qs::http::Request& r) {
    ++started;
    if (r.path == "/close") {
      while (started < 3) std::this_thread::sleep_for(5ms);
      server->close();
      closerReturned = othersFinished == 2;
      return;
    }
    waitStopped(r.context, 30s);
    std::this_thread::sleep_for(50ms);
    ++othersFinished;
  });
  server = s->server;
  std::vector<std::unique_ptr<Client>> clients;
  for (const char* path : {"/block", "/block", "/close"}) {
    clients.push_back(std::make_unique<Client>(s->port));
    clients.back()->send(s->requestText("GET", path));
  }
  for (auto& c : clients) EXPECT_TRUE(c->waitClosed(10s));
  s.reset();  // its close() waits for the closing handler too
  EXPECT_TRUE(closerReturned);
  server.reset();
}

TEST(Server, WriteTimeOutCutsOffAHandlerThatTakesTooLong) {
  qs::http::ServerOptions options;
  options.writeTimeout = 1500ms;
  std::atomic<bool> stopped{false};
  TestServer s(
      [&](qs::http::ResponseWriter& w, qs::http::Request& r) {
        if (waitStopped(r.context, 10s)) stopped = true;
        w.write("too late");
      },
      options);
  Client c(s.port);
  c.send(s.requestText("GET", "/slow"));
  auto t0 = Clock::now();
  EXPECT_TRUE(c.waitClosed(5s));
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_GE(took, 1.3);
  EXPECT_LT(took, 3.5);
  // The cut-off also stops the handler's context.
  for (auto t1 = Clock::now(); !stopped && Clock::now() - t1 < 5s;) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stopped);
}

TEST(Server, HandlerErrorsAndLengths) {
  TestServer s([](qs::http::ResponseWriter& w, qs::http::Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    if (r.path == "/short") {
      w.header().set("Content-Length", "10");
      w.write("abc");  // fewer bytes than declared: the connection must close after
      return;
    }
    if (r.path == "/long") {
      w.header().set("Content-Length", "3");
      auto e = w.write("abcdef");
      w.header().set("X-Late", "ignored");
      EXPECT_TRUE(e);
      return;
    }
    if (r.path == "/nocontent") {
      w.writeHeader(204);
      EXPECT_TRUE(w.write("x"));
      return;
    }
    if (r.path == "/nothing") return;  // 200 with an empty body
    qs::http::errorReply(w, 418, "Teapot.");
  });
  {
    Client c(s.port);
    c.send(s.requestText("GET", "/throw"));
    Response r = c.read();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal server error.\n");
  }
  {
    Client c(s.port);
    c.send(s.requestText("GET", "/long"));
    Response r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "abc");
    EXPECT_FALSE(r.has("X-Late"));
    c.send(s.requestText("GET", "/quick"));
    EXPECT_EQ(c.read().body, "quick");
  }
  {
    Client c(s.port);
    c.send(s.requestText("GET", "/short"));
    EXPECT_TRUE(c.waitClosed(3s));
    EXPECT_NE(c.pending().find("Content-Length: 10"), std::string::npos);
  }
  {
    Client c(s.port);
    c.send(s.requestText("GET", "/nocontent") + s.requestText("GET", "/nothing") + s.requestText("HEAD", "/x") +
           s.requestText("GET", "/x"));
    Response a = c.read();
    EXPECT_EQ(a.status, 204);
    EXPECT_FALSE(a.has("Content-Length"));
    Response b = c.read();
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.header("Content-Length").value_or(""), "0");
    Response h = c.read(true);
    EXPECT_EQ(h.status, 418);
    Response g = c.read();
    EXPECT_EQ(g.status, 418);
    EXPECT_EQ(g.body, "Teapot.\n");
  }
}

TEST(Server, UnreadBodiesAreSkippedOrTheConnectionCloses) {
  TestServer s([](qs::http::ResponseWriter& w, qs::http::Request&) { w.write("ignored the body"); });
  Client c(s.port);
  c.send(s.requestText("PUT", "/a", std::string(1000, 'b')) + s.requestText("GET", "/quick"));
  EXPECT_EQ(c.read().body, "ignored the body");
  EXPECT_EQ(c.read().body, "quick");
  // A body far larger than what the server skips: answered, then the connection ends.
  Client d(s.port);
  d.send("PUT /a HTTP/1.1\r\nHost: " + s.host + "\r\nContent-Length: 100000000\r\n\r\n");
  std::string chunk(1 << 16, 'q');
  for (int i = 0; i < 8; ++i) d.trySend(chunk);
  Response r = d.read();
  EXPECT_EQ(r.body, "ignored the body");
  for (int i = 0; i < 10 && d.trySend(chunk); ++i) {
  }
  bool closed = false;
  try {
    closed = d.waitClosed(5s);
  } catch (...) {
    closed = true;
  }
  EXPECT_TRUE(closed);
}

// Chunked framing that never ends (or adds up without end) is refused after a few KB:
// the server answers 400 and closes, and never holds more than one read's worth of it.
TEST(Server, EndlessChunkedFramingIsRefusedWithoutBuffering) {
  std::string manyExtensions;
  for (int i = 0; i < 400; ++i) manyExtensions += "1;" + std::string(3000, 'e') + "\r\na\r\n";
  std::string manyTrailers = "0\r\n";
  for (int i = 0; i < 40000; ++i) manyTrailers += "X-T: v\r\n";
  struct Case {
    const char* name;
    std::string start;  // after the request head
    char fill;          // then this byte without end (0: nothing more)
  } cases[] = {
      {"chunk extension", "1;", 'x'},
      {"chunk size", "1", '0'},
      {"trailer field", "1\r\na\r\n0\r\nX-T: ", 'v'},
      {"many trailer fields", manyTrailers, 0},
      {"many chunks with long extensions", manyExtensions, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<bool> bodyFailed;
    TestServer s([&](qs::http::ResponseWriter& w, qs::http::Request& r) {
      auto body = qs::http::readAll(*r.body, 1 << 24);
      bodyFailed.set_value(static_cast<bool>(body.err));
      w.write("the handler answered");
    });
    Client client(s.port);
    // The request, then 4 MB more, from a thread of its own while this one reads the answer.
    std::thread sender([&] {
      if (!client.trySend("PUT /a HTTP/1.1\r\nHost: " + s.host + "\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start))
        return;
      std::string piece(1 << 16, c.fill);
      for (int i = 0; c.fill && i < 64 && client.trySend(piece); ++i) {
      }
    });
    try {
      Response r = client.read();
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "Bad request.\n");
      EXPECT_EQ(r.header("Connection").value_or(""), "close");
    } catch (const std::runtime_error& e) {
      // A reset may overtake the answer when the client sends on after it.
      EXPECT_TRUE(client.closed()) << e.what();
    }
    EXPECT_TRUE(client.waitClosed(5s));
    sender.join();
    auto failed = bodyFailed.get_future();
    ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(failed.get());
    EXPECT_LT(s.server->mostBuffered(), 160u * 1024);
  }
  // Within the caps, extensions and trailers are fine.
  TestServer s(
      [](qs::http::ResponseWriter& w, qs::http::Request& r) { w.write(qs::http::readAll(*r.body, 1 << 20).value); });
  Client client(s.port);
  client.send("PUT /a HTTP/1.1\r\nHost: " + s.host + "\r\nTransfer-Encoding: chunked\r\n\r\n3;" +
              std::string(3000, 'e') + "\r\nabc\r\n0;last\r\nX-T: " + std::string(3000, 't') + "\r\n\r\n" +
              s.requestText("GET", "/quick"));
  EXPECT_EQ(client.read().body, "abc");
  EXPECT_EQ(client.read().body, "quick");
}

// An answer decided at once (a refusal) skips only a little of an unread body.
TEST(Server, RefusalsSkipLittleOfAnUnreadBody) {
  auto refuse = [](qs::http::Request& r, qs::http::Reply& reply) -> qs::http::Handler {
    reply.status = r.path == "/ok" ? 200 : 403;
    reply.body = reply.status == 200 ? "fine" : "Request denied.\n";
    return nullptr;
  };
  auto listened = qs::http::Server::listen("127.0.0.1", 0);
  ASSERT_FALSE(listened.err);
  auto server = listened.value;
  server->serve(refuse, {});
  std::string host = server->address();
  auto port = static_cast<unsigned short>(std::stoi(host.substr(host.find(':') + 1)));
  for (std::string path : {"/ok", "/no"}) {
    SCOPED_TRACE(path);
    Client c(port);
    std::string body(100 * 1024, 'b');
    c.send("PUT " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n");
    c.trySend(body);
    c.trySend("GET /ok HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    Response r = c.read();
    if (path == "/ok") {
      // 100 KB is skipped to keep the connection.
      EXPECT_EQ(r.body, "fine");
      EXPECT_EQ(c.read().body, "fine");
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_TRUE(c.waitClosed(5s));
    }
  }
  server->close();
}

TEST(Server, ManyConcurrentHandlers) {
  // Each handler stays until ten have been inside at once, or until a deadline shared by
  // all (a hang guard): only handlers that run side by side get there.
  constexpr int kTogether = 10;
  const auto deadline = Clock::now() + 5s;  // well before a client gives up reading
  std::atomic<int> inside{0}, most{0};
  TestServer s([&](qs::http::ResponseWriter& w, qs::http::Request& r) {
    int now = ++inside;
    int m = most;
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    while (most < kTogether && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    --inside;
    w.write(r.path);
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      Client c(s.port);
      c.send(s.requestText("GET", "/" + std::to_string(i)));
      if (c.read().body == "/" + std::to_string(i)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 20);
  EXPECT_GE(most, kTogether);  // they ran side by side
}

// Handler threads are kept for the next call: calls one after another on a kept-alive
// connection meet the thread that served the one before (it counts as idle before the
// connection reads the next request), whatever the answer's framing.
TEST(Server, HandlerThreadsServeTheNextCall) {
  std::atomic<int> most{0};
  TestServer s([&](qs::http::ResponseWriter& w, qs::http::Request& r) {
    thread_local int calls = 0;
    int now = ++calls;
    int m = most;
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    if (r.path == "/length") w.header().set("Content-Length", "6");
    if (r.path == "/flushed") w.write(std::string(200000, 'f'));
    w.write("served");
  });
  Client c(s.port);
  for (int i = 0; i < 30; ++i) {
    const char* path = i % 3 == 0 ? "/length" : i % 3 == 1 ? "/flushed" : "/plain";
    c.send(s.requestText("GET", path));
    auto reply = c.read();
    ASSERT_EQ(reply.status, 200) << path;
    ASSERT_TRUE(reply.body.ends_with("served")) << path;
    ASSERT_EQ(reply.body.size(), i % 3 == 1 ? 200006u : 6u) << path;
  }
  EXPECT_GE(most, 20);
}

// At its cap the server closes, for each new connection, the one that has waited longest
// for a request (a kept-alive one counts from the end of its last answer); one whose
// request is under way is never closed for it, and a newcomer that finds every place
// answering is closed itself.
TEST(Server, AtTheConnectionCapTheLongestIdleConnectionGoesFirst) {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> inside{0};
  qs::http::ServerOptions options;
  options.maxConnections = 4;
  TestServer s(
      [&](qs::http::ResponseWriter& w, qs::http::Request&) {
        ++inside;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return released; });
        w.write("slow");
      },
      options);
  auto quick = [&](Client& c) {
    c.send(s.requestText("GET", "/quick"));
    return c.read().body == "quick";
  };
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(s.port));
    std::this_thread::sleep_for(30ms);
  }
  // The first connection answers one request and waits again: now the second is oldest.
  ASSERT_TRUE(quick(*held[0]));
  std::this_thread::sleep_for(30ms);
  for (int expected : {1, 2, 3, 0}) {
    SCOPED_TRACE(expected);
    auto newcomer = std::make_unique<Client>(s.port);
    EXPECT_TRUE(quick(*newcomer));
    EXPECT_TRUE(held[expected]->waitClosed(2s));
    for (std::size_t i = 0; i < held.size(); ++i)
      if (!held[i]->closed() && int(i) != expected) EXPECT_FALSE(held[i]->waitClosed(50ms)) << i;
    held.push_back(std::move(newcomer));
    std::this_thread::sleep_for(30ms);
  }
  held.clear();
  std::this_thread::sleep_for(100ms);

  // Four requests under way fill every place.
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<Client>(s.port));
    busy.back()->send(s.requestText("GET", "/slow"));
  }
  for (int i = 0; i < 200 && inside < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(inside.load(), 4);
  Client refused(s.port);
  EXPECT_TRUE(refused.waitClosed(2s));
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  for (auto& c : busy) EXPECT_EQ(c->read().body, "slow");
}

}  // namespace

namespace {

// What a handler's readFill saw: the count it answered, the counts it was told as the body
// arrived, and the bytes.
struct Fill {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::size_t> told;
  bool done = false, failed = false;
  std::size_t got = 0;
  std::string bytes;

  bool waitTold(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, timeout, [&] { return !told.empty() || done; });
  }
  bool waitDone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, timeout, [&] { return done; });
  }
};

}  // namespace

TEST(Server, AFillReadTellsWhatHasArrivedAndEndsAtTheBodysEnd) {
  Fill* current = nullptr;
  TestServer s([&](qs::http::ResponseWriter& w, qs::http::Request& r) {
    Fill& f = *current;
    std::string buf(std::stoul(r.header.get("X-Fill").value_or("0")), '\0');
    auto got = r.body->readFill(buf.data(), buf.size(), [&](std::size_t have) {
      std::lock_guard lock(f.m);
      f.told.push_back(have);
      f.cv.notify_all();
    });
    std::lock_guard lock(f.m);
    f.done = true;
    f.failed = bool(got.err);
    f.got = got.err ? 0 : got.value;
    f.bytes = buf.substr(0, f.got);
    f.cv.notify_all();
    if (!got.err) w.write("ok");
  });
  std::string body(300000, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  const std::string chunked = "7\r\n" + body.substr(0, 7) + "\r\n" + "3e8\r\n" + body.substr(7, 1000) + "\r\n0\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;         // with the fill's size in X-Fill
    std::string first, rest;  // the rest is sent once the handler was told of the first
    std::size_t expected;     // what the fill answers
    bool clientGoes = false;  // the client goes away instead of sending the rest
  } cases[] = {
      {"a length, the body in two pieces", "Content-Length: 300000\r\nX-Fill: 300000\r\n", body.substr(0, 100000),
       body.substr(100000), 300000},
      {"a fill larger than the body", "Content-Length: 1000\r\nX-Fill: 4096\r\n", body.substr(0, 400),
       body.substr(400, 600), 1000},
      {"a fill smaller than the body", "Content-Length: 1000\r\nX-Fill: 600\r\n", body.substr(0, 400),
       body.substr(400, 600), 600},
      {"chunked", "Transfer-Encoding: chunked\r\nX-Fill: 1007\r\n", chunked.substr(0, 20), chunked.substr(20), 1007},
      {"100-continue", "Content-Length: 1000\r\nExpect: 100-continue\r\nX-Fill: 1000\r\n", body.substr(0, 400),
       body.substr(400, 600), 1000},
      {"the client goes away", "Content-Length: 300000\r\nX-Fill: 300000\r\n", body.substr(0, 100000), "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fill f;
    current = &f;
    Client client(s.port);
    client.send("PUT /fill HTTP/1.1\r\nHost: " + s.host + "\r\n" + c.head + "\r\n" + c.first);
    ASSERT_TRUE(f.waitTold(5s));
    if (c.clientGoes)
      client.close();
    else
      client.send(c.rest);
    ASSERT_TRUE(f.waitDone(5s));
    std::lock_guard lock(f.m);
    if (c.clientGoes) {
      EXPECT_TRUE(f.failed);
      continue;
    }
    EXPECT_FALSE(f.failed);
    EXPECT_EQ(f.got, c.expected);
    EXPECT_TRUE(f.bytes == body.substr(0, c.expected));
    ASSERT_FALSE(f.told.empty());
    EXPECT_LT(f.told.front(), c.expected);  // told before the rest was sent
    EXPECT_EQ(f.told.back(), c.expected);
    EXPECT_TRUE(std::is_sorted(f.told.begin(), f.told.end()) &&
                std::adjacent_find(f.told.begin(), f.told.end()) == f.told.end());
    Response r = client.read();
    EXPECT_EQ(r.status, 200);
  }
}
