// The studio server through real sockets on loopback: openStudio, the request gate
// (Host and Sec-Fetch-Site, security headers, 405 and 404), the path-cleaning and folder
// redirects, the static files (listing, content types, HEAD, byte ranges), two studios
// side by side, the time-outs, studio.close() and bad input.
#include <gtest/gtest.h>

#include "studio_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "studio.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using studiotest::Client;
using studiotest::Response;

namespace {

using Clock = std::chrono::steady_clock;

// Binary mode keeps line endings as they are, so the result can be compared byte for byte with a
// served body. A file that cannot be opened gives an empty string and no error, so a comparison
// with a missing file shows up as a mismatch and not as an exception.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// QS_SOURCE_DIR has to be a string literal set by the build. It must name the folder that holds
// both app and node_modules/three, since the expected bodies are read from these two.
fs::path sourceDir() { return fs::path(QS_SOURCE_DIR); }

// The name is relative to the package and is not the served one: "build/three.core.min.js" is
// served as vendor/three.core.min.js, and "LICENSE" as vendor/LICENSE-three.txt.
std::string threeFile(const std::string& name) { return readFile(sourceDir() / "node_modules" / "three" / name); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Makes a name and nothing on disk. Tests of openStudio rely on that to see the folder being
// created, and those that need the folder first call create_directories themselves. The clock
// value separates runs of the program, and the counter separates two calls within one run even if
// the clock has not moved between them.
fs::path freshDir(const std::string& what) {
  static std::atomic<int> n{0};
  return fs::temp_directory_path() /
         ("qs-studio-test-" + what + "-" + std::to_string(Clock::now().time_since_epoch().count()) + "-" +
          std::to_string(n++));
}

// Owns one running studio together with its data folder, and splits the studio's url into the
// pieces that the tests put together again. The prefix keeps both of its slashes, so a target is
// written as prefix + "vendor/" without another slash.
struct OpenStudio {
  std::unique_ptr<qs::Studio> studio;
  fs::path dir;
  std::string host;    // "127.0.0.1:port"
  std::string prefix;  // "/" + 48 hex + "/"
  unsigned short port = 0;

  // Returns with the server already listening, so a test can connect on the next line. The
  // callback in onStage may still be called while requests are served, so whatever it captures
  // must outlive this object.
  explicit OpenStudio(const std::string& what = "s", std::function<void(const char*)> onStage = nullptr,
                      std::string siteOrigin = {}) {
    dir = freshDir(what);
    qs::StudioOptions options;
    options.onStage = std::move(onStage);
    // An empty origin leaves the default of StudioOptions in place; it is not passed on as an
    // empty value.
    if (!siteOrigin.empty()) options.siteOrigin = std::move(siteOrigin);
    auto opened = qs::openStudio(dir.string(), options);
    // A throw and not an ASSERT, because gtest's fatal assertions return from the function they
    // stand in and cannot be used in a constructor. It also keeps a test from going on with a null
    // studio.
    if (opened.err) throw std::runtime_error("openStudio: " + opened.err.message());
    studio = std::move(opened.value);
    const std::string& url = studio->url;
    auto slash = url.find('/', 7);
    host = url.substr(7, slash - 7);
    prefix = url.substr(slash);
    port = static_cast<unsigned short>(std::stoi(host.substr(host.find(':') + 1)));
  }
  // The studio is closed before its folder is removed, so the server is not still using files
  // there. The test may have closed it already, so this relies on close() being repeatable. The
  // error code keeps remove_all from throwing out of a destructor; a folder that cannot be removed
  // does not fail the test.
  ~OpenStudio() {
    if (studio) studio->close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One request on a fresh connection.
  Response request(const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "",
                   std::optional<std::string> hostHeader = std::nullopt) {
    // A new connection for each call means that a request the server answers by hanging up cannot
    // disturb the next one. Tests of keep-alive or pipelining use a Client of their own with
    // requestText.
    Client c(port);
    c.send(requestText(method, target, headers, body, hostHeader));
    // An answer to HEAD can state a Content-Length with no body after it. The reader has to be
    // told, or it would wait for bytes that do not come.
    return c.read(method == "HEAD");
  }

  Response get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return request("GET", target, headers);
  }

  // Builds the bytes without sending them, so that tests can join several requests into one write.
  // For hostHeader, nullopt means the studio's own host, while an empty string is sent as an empty
  // Host field. A request with no Host at all has to be written by hand.
  std::string requestText(const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          const std::string& body = "", std::optional<std::string> hostHeader = std::nullopt) const {
    std::string t = method + " " + target + " HTTP/1.1\r\nHost: " + hostHeader.value_or(host) + "\r\n";
    // Fields go out in the given order and spelling, with repeats kept. The test with two
    // Sec-Fetch-Site fields in different case depends on this.
    for (const auto& [k, v] : headers) t += k + ": " + v + "\r\n";
    // PUT and POST state their length even when the body is empty, as "Content-Length: 0". Other
    // methods get the field just when there is a body, so a plain GET has none.
    if (!body.empty() || method == "PUT" || method == "POST")
      t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    t += "\r\n" + body;
    return t;
  }
};

// Names and exact values that an answer must carry once its request has passed the gate. Refusals
// by the gate are checked by expectDenied instead, which wants the first, second and fourth of
// these to be absent.
const char* const kSecurityHeaders[][2] = {
    {"Cache-Control", "no-store"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
};

void expectSecurityHeaders(const Response& r, const std::string& what) {
  for (const auto& h : kSecurityHeaders) {
    EXPECT_EQ(r.header(h[0]).value_or("(missing)"), h[1]) << what << ": " << h[0];
    // The count finds a field that was added twice, for example by the gate and again by a
    // handler, which a look at the value alone could miss.
    EXPECT_EQ(r.count(h[0]), 1) << what << ": " << h[0];
  }
}

// Pins down the gate's own 403: the fixed body and the missing headers tell it apart from a 403
// that a handler behind the gate might give.
void expectDenied(const Response& r, const std::string& what) {
  EXPECT_EQ(r.status, 403) << what;
  EXPECT_EQ(r.body, "Request denied.\n") << what;
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff") << what;
  // The gate's refusals come before the security headers.
  EXPECT_FALSE(r.has("Cache-Control")) << what;
  EXPECT_FALSE(r.has("Referrer-Policy")) << what;
  EXPECT_FALSE(r.has("X-Frame-Options")) << what;
}

// The message is given without its line end, which is added here. Of the security headers just
// nosniff is checked; callers that need the full set also call expectSecurityHeaders.
void expectPlainError(const Response& r, int status, const std::string& message, const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.body, message + "\n") << what;
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff") << what;
}

// ---- openStudio ----------------------------------------------------------------------------

TEST(OpenStudio, UrlHasLoopbackAddressPortAndSecretPrefix) {
  OpenStudio s;
  // The prefix is the secret part of the address: 48 hex digits stand for 24 bytes. The port is
  // left open in the pattern, since it differs from one studio to the next.
  EXPECT_TRUE(std::regex_match(s.studio->url, std::regex("^http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{48}/$")))
      << s.studio->url;
  EXPECT_NE(s.port, 0);
}

TEST(OpenStudio, CreatesTheDataFolderWithParentsOwnerOnly) {
  fs::path base = freshDir("mkdir");
  // None of these levels exists yet, not even base, so openStudio has to make the whole chain. The
  // space in the last name checks that the path is taken as it is.
  fs::path data = base / "a" / "b" / "Quarro Studio";
  {
    auto opened = qs::openStudio(data.string());
    ASSERT_FALSE(opened.err) << opened.err.message();
    opened.value->close();
  }
  EXPECT_TRUE(fs::is_directory(data));
#ifndef _WIN32
  // Each new level is checked, not just the last. With mode 0700 the first mask leaves nothing and
  // the second leaves all owner bits; 0755 would fail on the first mask, which would leave 0055.
  // Windows is left out because its permissions do not map onto these bits.
  for (fs::path p : {base / "a", base / "a" / "b", data}) {
    auto perms = fs::status(p).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << p;
    EXPECT_EQ(perms & fs::perms::owner_all, fs::perms::owner_all) << p;
  }
#endif
  // An existing folder is fine.
  auto again = qs::openStudio(data.string());
  ASSERT_FALSE(again.err) << again.err.message();
  again.value->close();
  fs::remove_all(base);
}

TEST(OpenStudio, FailsWhenTheDataFolderCannotBeMade) {
  fs::path base = freshDir("file");
  fs::create_directories(base);
  // A plain file in the place of a parent folder makes the creation fail for any user. Taking away
  // permissions would not do, since root may write regardless. The temporary stream is closed at
  // the end of the statement, so the file is there before openStudio runs.
  std::ofstream(base / "plain-file") << "x";
  auto opened = qs::openStudio((base / "plain-file" / "data").string());
  EXPECT_TRUE(opened.err);
  EXPECT_FALSE(opened.err.message().empty());
  fs::remove_all(base);
}

TEST(OpenStudio, TwoStudiosHaveTheirOwnPortsAndPrefixesAndNeverServeEachOther) {
  OpenStudio a("a"), b("b");
  EXPECT_NE(a.port, b.port);
  EXPECT_NE(a.prefix, b.prefix);
  // Both studios must serve their own page first. Otherwise the 404s below could come from a
  // server that answers nothing at all.
  EXPECT_EQ(a.get(a.prefix).status, 200);
  EXPECT_EQ(b.get(b.prefix).status, 200);
  // b's prefix at a (with a's own Host), and the other way round.
  Response r = a.get(b.prefix);
  expectPlainError(r, 404, "404 page not found", "b's prefix at a");
  r = b.get(a.prefix + "vendor/three.core.min.js");
  expectPlainError(r, 404, "404 page not found", "a's prefix at b");
  // a's Host at b.
  r = b.request("GET", b.prefix, {}, "", a.host);
  expectDenied(r, "a's host at b");
}

// The start-up trace's stages: the folder, the listener, then the first GET of the page
// itself and nothing else.
TEST(OpenStudio, ReportsItsStagesAndTheFirstRequestOfThePage) {
  // The mutex and the list are declared before the studio, so they are destroyed after it and the
  // callback cannot reach dead objects. The lock is there because a stage can be reported while a
  // request is being served, on a thread other than the test's.
  std::mutex mu;
  std::vector<std::string> stages;
  auto seen = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return stages;
  };
  OpenStudio s("stages", [&](const char* stage) {
    std::lock_guard<std::mutex> lock(mu);
    stages.push_back(stage);
  });
  // Both start-up stages must be in by the time openStudio has returned, so the check needs no
  // waiting.
  EXPECT_EQ(seen(), (std::vector<std::string>{"data-folder-ready", "server-listening"}));
  // The next four requests reach the server but must add no stage: a script, a HEAD of the page, a
  // page request refused for its Host, and a redirect from the bare prefix.
  const std::vector<std::string> before = seen();
  EXPECT_EQ(s.get(s.prefix + "builder.js").status, 200);
  EXPECT_EQ(s.request("HEAD", s.prefix).status, 200);
  expectDenied(s.request("GET", s.prefix, {}, "", "localhost"), "wrong host");
  EXPECT_EQ(s.get(s.prefix.substr(0, s.prefix.size() - 1)).status, 301);
  EXPECT_EQ(seen(), before);
  // The first GET of the page counts even with a query. The second one adds nothing, so the final
  // list holds "page-requested" a single time. It is read right after the answers, which means the
  // stage has to be reported before the answer is complete.
  EXPECT_EQ(s.get(s.prefix + "?game=0123456789abcdef0123456789abcdef").status, 200);
  EXPECT_EQ(s.get(s.prefix).status, 200);
  EXPECT_EQ(seen(), (std::vector<std::string>{"data-folder-ready", "server-listening", "page-requested"}));

  // A studio that cannot start reports nothing.
  std::vector<std::string> failed;
  fs::path base = freshDir("stages-file");
  fs::create_directories(base);
  std::ofstream(base / "plain-file") << "x";
  qs::StudioOptions options;
  options.onStage = [&](const char* stage) { failed.push_back(stage); };
  EXPECT_TRUE(qs::openStudio((base / "plain-file" / "data").string(), options).err);
  EXPECT_TRUE(failed.empty());
  fs::remove_all(base);
}

// ---- the gate --------------------------------------------------------------------------------

TEST(Gate, HostMustNameTheServerExactly) {
  OpenStudio s;
  std::string port = std::to_string(s.port);
  EXPECT_EQ(s.get(s.prefix).status, 200);
  // The comparison is on the text of the field, not on the address it means. "127.1", a port with
  // a leading zero, a trailing dot and the IPv6-mapped form can all lead to loopback and are still
  // refused. A foreign name with the right port is what a browser would send if that name resolved
  // to 127.0.0.1.
  for (std::string host :
       {"localhost:" + port, std::string("localhost"), std::string("127.0.0.1"),
        "127.0.0.1:" + std::to_string(s.port + 1), std::string("example.com"), "example.com:" + port, "[::1]:" + port,
        std::string("[::1]"), "[::ffff:127.0.0.1]:" + port, "127.0.0.1:" + port + ".", "127.0.0.1:0" + port,
        "LOCALHOST:" + port, "127.1:" + port, std::string("")}) {
    Response r = s.request("GET", s.prefix, {}, "", host);
    expectDenied(r, "Host \"" + host + "\"");
  }
  // No Host header at all (HTTP/1.0).
  Client c(s.port);
  // Written by hand, because requestText puts in a Host field. HTTP/1.0 allows a request without
  // one, so the parser accepts it and the refusal has to come from the gate.
  c.send("GET " + s.prefix + " HTTP/1.0\r\n\r\n");
  expectDenied(c.read(), "no Host");
  // An absolute-form target names the host too, and the Host header must still be right.
  struct Absolute {
    std::string authority;
    std::optional<std::string> hostHeader;  // nullopt: no Host field
    int status;
  } absolute[] = {
      {"localhost:" + port, s.host, 403},
      {s.host, std::string("evil.example"), 403},
      {s.host, "localhost:" + port, 403},
      {s.host, std::nullopt, 403},
      {"evil.example", s.host, 403},
      {s.host + "@evil.example", s.host, 403},
      {s.host, s.host, 200},
  };
  // Both names have to be right: one wrong or missing name is enough for a 403. In the row with
  // "@", the studio's address is just the user part and the real host is evil.example, so
  // comparing the start of the authority would be fooled. The last row shows that the absolute
  // form itself is accepted.
  for (const auto& a : absolute) {
    std::string what = "http://" + a.authority + " with Host " + a.hostHeader.value_or("(none)");
    Client d(s.port);
    d.send("GET http://" + a.authority + s.prefix + " HTTP/1.1\r\n" +
           (a.hostHeader ? "Host: " + *a.hostHeader + "\r\n" : std::string()) + "\r\n");
    Response r = d.read();
    if (a.status == 403)
      expectDenied(r, what);
    else
      EXPECT_EQ(r.status, a.status) << what;
  }
}

// A refused request is answered without reading its body, however it is framed.
TEST(Gate, RefusedRequestsAreNotReadToTheEnd) {
  OpenStudio s;
  for (std::string host : {std::string("evil.example"), s.host}) {
    SCOPED_TRACE(host);
    // Two different refusals are tried. With the foreign host the target is a valid service path,
    // so the 403 is due to the host alone. With the right host the target lies outside the prefix,
    // where PUT gets 405.
    std::string target = host == s.host ? std::string("/outside") : s.prefix + "service/preferences";
    Client c(s.port);
    // "1;" opens a chunk of one byte and starts a chunk extension. As the line end is never sent,
    // the body has no end the server could wait for.
    c.send("PUT " + target + " HTTP/1.1\r\nHost: " + host + "\r\nX-Quarro-Studio: " + qs::kStudioMarkerValue +
           "\r\nTransfer-Encoding: chunked\r\n\r\n1;");
    // A chunk extension that never ends, until the server hangs up.
    std::thread sender([&] {
      // At most 64 pieces of 64 KiB, 4 MiB in all. They are sent from a second thread because a
      // send can block once the buffers are full, while this thread has to read the answer. The
      // loop stops early as soon as a send fails.
      std::string piece(1 << 16, 'x');
      for (int i = 0; i < 64 && c.trySend(piece); ++i) {
      }
    });
    try {
      Response r = c.read();
      EXPECT_EQ(r.status, host == s.host ? 405 : 403);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.closed()) << e.what();  // a reset may overtake the answer
    }
    // The end of the connection is awaited before the join, since a hung-up connection is what
    // makes a blocked sender fail and return.
    EXPECT_TRUE(c.waitClosed(3s));
    sender.join();
  }
}

TEST(Gate, CrossSiteRequestsAreDenied) {
  OpenStudio s;
  // The list mixes the page, a file, a service path, a path outside the prefix and a missing file.
  // All of them give the same 403, so the refusal comes before any look-up and does not tell
  // whether the target exists.
  for (std::string target : {s.prefix, s.prefix + "vendor/three.core.min.js", s.prefix + "service/preferences",
                             std::string("/"), s.prefix + "missing"}) {
    Response r = s.get(target, {{"Sec-Fetch-Site", "cross-site"}});
    expectDenied(r, "cross-site GET " + target);
  }
  Response r = s.request("PUT", s.prefix + "service/preferences", {{"Sec-Fetch-Site", "cross-site"}}, "{}");
  expectDenied(r, "cross-site PUT");
  // The first field is harmless and the second is not, and their names differ in case. The gate
  // therefore has to look at all fields of that name, without regard to case, and not stop at the
  // first.
  r = s.get(s.prefix, {{"sec-fetch-site", "same-origin"}, {"SEC-FETCH-SITE", "cross-site"}});
  expectDenied(r, "a second Sec-Fetch-Site field");
  // The value is compared exactly: just "cross-site" in lower case is refused, while "Cross-Site"
  // and "cross-site-x" pass like any other value.
  for (std::string value : {"same-origin", "same-site", "none", "Cross-Site", "cross-site-x"}) {
    Response ok = s.get(s.prefix, {{"Sec-Fetch-Site", value}});
    EXPECT_EQ(ok.status, 200) << value;
  }
}

TEST(Gate, SecurityHeadersOnEveryAnswerThatPasses) {
  OpenStudio s;
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The rows cover the different ways an answer is made: page, listing, whole file, range, failed
  // range, redirects found by cleaning and by folder rules, not found, and wrong method. Error
  // answers are included because they are built on other paths than a file's and could lose the
  // headers there.
  std::vector<Case> cases = {
      {"GET", s.prefix, {}, 200},
      {"HEAD", s.prefix, {}, 200},
      {"GET", s.prefix + "vendor/", {}, 200},
      {"GET", s.prefix + "vendor/three.core.min.js", {}, 200},
      {"GET", s.prefix + "vendor/three.core.min.js", {{"Range", "bytes=0-3"}}, 206},
      {"GET", s.prefix + "vendor/three.core.min.js", {{"Range", "bytes=999999999-"}}, 416},
      {"GET", s.prefix + "vendor", {}, 301},
      {"GET", s.prefix.substr(0, s.prefix.size() - 1), {}, 301},
      {"GET", s.prefix + "a/../", {}, 301},
      {"GET", s.prefix + "index.html", {}, 301},
      {"GET", s.prefix + "missing.js", {}, 404},
      {"GET", "/", {}, 404},
      {"POST", s.prefix + "index.html", {}, 405},
  };
  for (const auto& c : cases) {
    Response r = s.request(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    expectSecurityHeaders(r, c.method + " " + c.target);
  }
  // Service answers carry them too, whatever the service handler says.
  Response r = s.get(s.prefix + "service/preferences");
  expectSecurityHeaders(r, "service GET");
  r = s.request("PUT", s.prefix + "service/preferences", {}, "{}");
  expectSecurityHeaders(r, "service PUT");
}

TEST(Gate, OnlyGetAndHeadOutsideTheServicePaths) {
  OpenStudio s;
  // HTTP methods are case-sensitive, so "get" and "Head" are unknown methods and get 405 like FOO.
  for (std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "FOO", "get", "Head"}) {
    // The method is judged before the path is looked up, so a missing file and "/" give 405 and
    // not 404. "service" without its slash is not yet a service path and follows the same rule.
    for (std::string target : {s.prefix + "index.html", s.prefix, s.prefix + "vendor/", std::string("/"),
                               s.prefix + "service", s.prefix + "missing"}) {
      Response r = s.request(method, target);
      expectPlainError(r, 405, "Method not allowed.", method + " " + target);
      expectSecurityHeaders(r, method + " " + target);
    }
  }
}

TEST(Gate, ServicePathsPassWithAnyMethod) {
  OpenStudio s;
  for (std::string method : {"GET", "PUT", "POST", "DELETE", "PATCH"}) {
    Response r = s.request(method, s.prefix + "service/preferences", {}, method == "GET" ? "" : "{}");
    expectSecurityHeaders(r, method);  // the gate's own refusals carry none
  }
  // The service handler sees the path after "service": "/preferences" is its preferences path.
  Response r = s.get(s.prefix + "service/preferences", {{"X-Quarro-Studio", qs::kStudioMarkerValue}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
}

TEST(Gate, NotFoundOutsideThePrefix) {
  OpenStudio s;
  std::string wrong = s.prefix;
  // Index 0 is the slash, so this changes the first hex digit. The result has the right length and
  // form and differs in that one digit.
  wrong[1] = wrong[1] == 'a' ? 'b' : 'a';
  // One target drops the last digit and keeps the slash, leaving 47 digits. Another is the slash
  // with the first 19 digits. Both give the same 404 as any stranger, so a partly right prefix is
  // not given away by a redirect. The last target starts with the right prefix, but names a file
  // that does not exist.
  for (std::string target : {std::string("/"), std::string("/index.html"), std::string("/vendor/"), wrong,
                             wrong + "index.html", s.prefix.substr(0, s.prefix.size() - 2) + "/",
                             s.prefix.substr(0, 20), std::string("/service/preferences"), s.prefix + "x" + s.prefix}) {
    Response r = s.get(target);
    expectPlainError(r, 404, "404 page not found", target);
    expectSecurityHeaders(r, target);
  }
}

// ---- redirects -------------------------------------------------------------------------------

void expectRedirect(OpenStudio& s, const std::string& target, const std::string& location,
                    const std::string& method = "GET") {
  // The Location is compared as a whole. It must be a path without scheme and host, with the query
  // of the request carried over.
  Response r = s.request(method, target);
  EXPECT_EQ(r.status, 301) << method << " " << target;
  EXPECT_EQ(r.header("Location").value_or("(none)"), location) << method << " " << target;
  expectSecurityHeaders(r, target);
}

TEST(Redirects, BarePrefixAndServiceWithoutSlash) {
  OpenStudio s;
  // The prefix without its closing slash. Relative links in the page resolve against the last
  // slash, so the page has to be opened under the address that ends in one.
  std::string bare = s.prefix.substr(0, s.prefix.size() - 1);
  expectRedirect(s, bare, s.prefix);
  expectRedirect(s, bare, s.prefix, "HEAD");
  expectRedirect(s, bare + "?game=0123", s.prefix + "?game=0123");
  expectRedirect(s, s.prefix + "service", s.prefix + "service/");
}

TEST(Redirects, DotSegmentsAndDoubledSlashesAreCleaned) {
  OpenStudio s;
  const std::string& p = s.prefix;
  expectRedirect(s, p + "./", p);
  // A path that ends in "." or ".." is cleaned to one without a closing slash, so the Location
  // here is the bare prefix. The browser then needs a second redirect, the one tested above, to
  // reach the page.
  std::string bare = p.substr(0, p.size() - 1);
  expectRedirect(s, p + ".", bare);
  expectRedirect(s, p + "vendor/./three.core.min.js", p + "vendor/three.core.min.js");
  expectRedirect(s, p + "x/../vendor/", p + "vendor/");
  expectRedirect(s, p + "vendor/..", bare);
  expectRedirect(s, p + "vendor/../", p);
  expectRedirect(s, p + "vendor//three.core.min.js", p + "vendor/three.core.min.js");
  // The target starts with two slashes. The Location must not, because a browser would read
  // "//name/" as the address of another host.
  expectRedirect(s, "/" + p + "vendor/", p + "vendor/");
  expectRedirect(s, p + "a/b/../../vendor/?x=1", p + "vendor/?x=1");
  // One ".." goes above the prefix and ends at "/". On the next line there are more of them than
  // levels, and the surplus is dropped at the root.
  expectRedirect(s, p + "..", "/");
  expectRedirect(s, p + "../../..", "/");
  // Percent-encoded dots and slashes are decoded first.
  expectRedirect(s, p + "vendor/%2E/three.core.min.js", p + "vendor/three.core.min.js");
  expectRedirect(s, p + "x/%2e%2e/vendor/", p + "vendor/");
  // One answer does one step: the decoded path is cleaned to index.html, and the redirect from
  // there to the folder is left to the next request.
  expectRedirect(s, p + "x/%2E%2e/index.html", p + "index.html");
  expectRedirect(s, p + "vendor%2f%2fthree.core.min.js", p + "vendor/three.core.min.js");
  // Service paths are cleaned too.
  expectRedirect(s, p + "service//preferences", p + "service/preferences");
  // Cleaning comes before the choice between service and static files, so a path that starts in
  // service/ and climbs out again is treated as the static path it really names.
  expectRedirect(s, p + "service/../vendor/", p + "vendor/");
}

TEST(Redirects, IndexHtmlAndFolders) {
  OpenStudio s;
  const std::string& p = s.prefix;
  // The page has a single address, the folder's. A request by file name is sent there, which is
  // why other tests skip index.html when they compare file contents.
  expectRedirect(s, p + "index.html", p);
  expectRedirect(s, p + "index.html?game=abc", p + "?game=abc");
  expectRedirect(s, p + "vendor/index.html", p + "vendor/");
  expectRedirect(s, p + "vendor", p + "vendor/");
  expectRedirect(s, p + "vendor?x", p + "vendor/?x");
  // The reverse of the folder rule: a folder gains the closing slash, and a file that was asked
  // for with one loses it.
  expectRedirect(s, p + "vendor/three.core.min.js/", p + "vendor/three.core.min.js");
  // The redirect bodies are small HTML; HEAD has none.
  Response r = s.get(p + "vendor");
  EXPECT_NE(r.body.find("vendor/"), std::string::npos);
}

// ---- static files ----------------------------------------------------------------------------

TEST(Files, PageAtThePrefix) {
  OpenStudio s;
  for (std::string target : {s.prefix, s.prefix + "?game=0123456789abcdef0123456789abcdef"}) {
    Response r = s.get(target);
    ASSERT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
    EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(r.body.size()));
    // Together with no-store this leaves the browser no date to ask with, so a changed page is
    // fetched anew and not answered from a cache.
    EXPECT_FALSE(r.has("Last-Modified"));
    fs::path index = sourceDir() / "app" / "index.html";
    if (fs::exists(index)) EXPECT_EQ(r.body, readFile(index));
  }
}

// The page's answer names the modules the page imports statically, from builder.js on
// (three.js first, then by name), as modulepreload hints, so the browser fetches them at
// once; a module the page loads only with import() is not hinted, since a hinted module is
// parsed at start. The hints resolve to the served modules, and no other answer carries them.
TEST(Files, PageNamesItsModulesForPreloading) {
  OpenStudio s;
  // The two vendor modules are listed by hand and stand first. The patterns below do not accept a
  // slash within the name, so an import from a subfolder such as vendor/ is not collected by the
  // search.
  std::vector<std::string> expected = {"vendor/three.core.min.js", "vendor/three.module.min.js"};
  fs::path app = sourceDir() / "app";
  ASSERT_TRUE(fs::exists(app / "builder.js"));
  // Matches a static import, with or without "from", where a space stands before the quoted name.
  // A call import("./x.js") has a bracket there, so it is matched by the next pattern and not by
  // this one.
  static const std::regex imported(R"#((?:from|import) "\./([\w.-]+\.js)")#");
  static const std::regex loadedLater(R"#(import\("\./([\w.-]+\.js)"\))#");
  std::set<std::string> own, later;
  std::vector<std::string> queue{"builder.js"};
  // Follows the static imports from builder.js on. A module that is already in the set is skipped,
  // which ends the walk when two modules import each other and avoids reading shared ones twice.
  // Modules loaded later are noted but not followed.
  while (!queue.empty()) {
    std::string name = queue.back();
    queue.pop_back();
    if (!own.insert(name).second) continue;
    std::string code = readFile(app / name);
    for (auto it = std::sregex_iterator(code.begin(), code.end(), imported); it != std::sregex_iterator(); ++it)
      queue.push_back((*it)[1]);
    for (auto it = std::sregex_iterator(code.begin(), code.end(), loadedLater); it != std::sregex_iterator(); ++it)
      later.insert((*it)[1]);
  }
  // The set iterates in name order, which gives the order the server is expected to use after the
  // vendor modules.
  expected.insert(expected.end(), own.begin(), own.end());
  // The page loads some modules later, and none of those is also imported at start.
  ASSERT_TRUE(later.count("build-properties.js"));
  for (const std::string& name : later) EXPECT_FALSE(own.count(name)) << name;

  for (const std::string& method : {"GET", "HEAD"}) {
    Response r = s.request(method, s.prefix + "?game=0123456789abcdef0123456789abcdef");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.count("Link"), 1) << method;
    std::vector<std::string> named;
    std::string link = r.header("Link").value_or("");
    // One hint is "<./name>; rel=modulepreload", followed by a comma and a space or by the end of
    // the field. The same pattern serves twice: to collect the names in order, and below to remove
    // all hints and see that nothing is left over.
    static const std::regex hint(R"(<\./([^>]+)>; rel=modulepreload(, |$))");
    for (auto it = std::sregex_iterator(link.begin(), link.end(), hint); it != std::sregex_iterator(); ++it)
      named.push_back((*it)[1]);
    EXPECT_EQ(named, expected) << method << ": " << link;
    EXPECT_EQ(std::regex_replace(link, hint, ""), "") << link;  // nothing else in it
  }
  for (const std::string& module : expected) {
    Response m = s.get(s.prefix + module);
    EXPECT_EQ(m.status, 200) << module;
    EXPECT_EQ(m.header("Content-Type").value_or(""), "text/javascript; charset=utf-8") << module;
    EXPECT_FALSE(m.has("Link")) << module;
  }
  // The modules loaded later are served but not hinted; other answers carry no hints.
  for (const std::string& name : later) EXPECT_EQ(s.get(s.prefix + name).status, 200) << name;
  for (std::string target : {s.prefix + "studio.css", s.prefix + "vendor/", s.prefix + "index.html", s.prefix + "none"})
    EXPECT_FALSE(s.get(target).has("Link")) << target;
}

TEST(Files, EveryAppFileByteForByte) {
  OpenStudio s;
  Client c(s.port);  // one keep-alive connection for all
  int served = 0;
  fs::path app = sourceDir() / "app";
  if (fs::exists(app)) {
    for (const auto& e : fs::recursive_directory_iterator(app)) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), app).generic_string();
      // Names under vendor/ are compared with the three.js package in the loop below.
      if (rel.rfind("vendor/", 0) == 0) continue;
      // Any index.html is answered with a redirect to its folder, so it has no body to compare
      // under its own name. The 11 is the length of "/index.html", which finds those in
      // subfolders.
      if (rel == "index.html" || (rel.size() >= 11 && rel.substr(rel.size() - 11) == "/index.html")) continue;
      c.send(s.requestText("GET", s.prefix + rel));
      Response r = c.read();
      EXPECT_EQ(r.status, 200) << rel;
      // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both files in full when they
      // differ.
      EXPECT_TRUE(r.body == readFile(e.path())) << rel << " differs";
      ++served;
    }
  }
  for (auto [tree, source] : {std::pair{"vendor/three.core.min.js", "build/three.core.min.js"},
                              std::pair{"vendor/three.module.min.js", "build/three.module.min.js"},
                              std::pair{"vendor/LICENSE-three.txt", "LICENSE"}}) {
    c.send(s.requestText("GET", s.prefix + tree));
    Response r = c.read();
    EXPECT_EQ(r.status, 200) << tree;
    EXPECT_TRUE(r.body == threeFile(source)) << tree << " differs";
    EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(threeFile(source).size()));
    ++served;
  }
  EXPECT_GE(served, 3);
}

TEST(Files, VendorListing) {
  OpenStudio s;
  Response r = s.get(s.prefix + "vendor/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  expectSecurityHeaders(r, "listing");
  std::vector<std::string> names;
  // Captures both the link and its visible text. They must be equal, which holds for these names
  // since none of them needs escaping.
  std::regex link("<a href=\"([^\"]*)\">([^<]*)</a>");
  for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), link); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[1].str(), (*it)[2].str());
    names.push_back((*it)[2].str());
  }
  // The exact list shows that nothing else from the package is served in this folder. The order is
  // by byte value, so the capital L comes before the small t.
  EXPECT_EQ(names, (std::vector<std::string>{"LICENSE-three.txt", "three.core.min.js", "three.module.min.js"}));
  // Each listed name is served from the folder.
  for (const auto& n : names) EXPECT_EQ(s.get(s.prefix + "vendor/" + n).status, 200) << n;
  // HEAD of the listing: its headers, no body.
  Response h = s.request("HEAD", s.prefix + "vendor/");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length").value_or(""), std::to_string(r.body.size()));
}

TEST(Files, ContentTypes) {
  OpenStudio s;
  EXPECT_EQ(s.get(s.prefix + "vendor/three.core.min.js").header("Content-Type").value_or(""),
            "text/javascript; charset=utf-8");
  EXPECT_EQ(s.get(s.prefix + "vendor/three.module.min.js").header("Content-Type").value_or(""),
            "text/javascript; charset=utf-8");
  EXPECT_EQ(s.get(s.prefix + "vendor/LICENSE-three.txt").header("Content-Type").value_or(""),
            "text/plain; charset=utf-8");
  EXPECT_EQ(s.get(s.prefix).header("Content-Type").value_or(""), "text/html; charset=utf-8");
  // Whatever the page's files are by now: the types the browser needs with nosniff.
  const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
  };
  fs::path app = sourceDir() / "app";
  if (!fs::exists(app)) return;
  for (const auto& e : fs::directory_iterator(app)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    // Just files directly in app with one of these four endings are checked; others are passed
    // over, so a new kind of file needs its own row. index.html is left out because its name gives
    // a redirect.
    for (auto [ext, type] : types) {
      if (e.path().extension() != ext || name == "index.html") continue;
      EXPECT_EQ(s.get(s.prefix + name).header("Content-Type").value_or(""), type) << name;
    }
  }
}

TEST(Files, HeadHasTheHeadersOfGetAndNoBody) {
  OpenStudio s;
  std::string module = threeFile("build/three.module.min.js");
  Client c(s.port);
  // Both requests go out in one write. If the server sent a body after the HEAD, the second read
  // would begin in the middle of the module and not at a status line.
  c.send(s.requestText("HEAD", s.prefix + "vendor/three.module.min.js") +
         s.requestText("GET", s.prefix + "vendor/LICENSE-three.txt"));
  Response h = c.read(true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length").value_or(""), std::to_string(module.size()));
  EXPECT_EQ(h.header("Content-Type").value_or(""), "text/javascript; charset=utf-8");
  expectSecurityHeaders(h, "HEAD");
  // The next answer on the same connection follows right after the headers.
  Response g = c.read();
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, threeFile("LICENSE"));
  // HEAD of the page and of a missing file.
  Response p = s.request("HEAD", s.prefix);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(s.request("HEAD", s.prefix + "nothing-here").status, 404);
}

TEST(Files, MissingFiles) {
  OpenStudio s;
  // "%00" decodes to a zero byte. Code that handed the path to a C function would stop there and
  // find the page, or the existing module, so these two targets must give 404 like the missing
  // names.
  for (std::string target : {s.prefix + "missing.js", s.prefix + "vendor/three.js", s.prefix + "vendor/x/",
                             s.prefix + "index.htm", s.prefix + "%00", s.prefix + "vendor/three.core.min.js%00"}) {
    Response r = s.get(target);
    expectPlainError(r, 404, "404 page not found", target);
  }
}

TEST(Files, SingleByteRanges) {
  OpenStudio s;
  std::string lic = threeFile("LICENSE");
  std::size_t n = lic.size();
  std::string target = s.prefix + "vendor/LICENSE-three.txt";
  struct Case {
    std::string range;
    std::size_t start, end;  // inclusive
  };
  // The rows need a LICENSE longer than 100 bytes and no longer than 99999. If n were 1000, "-7"
  // would mean 993 to 999. An end past the file, even one too large for 64 bits, is cut to n - 1,
  // and a suffix longer than the file gives all of it. Blanks around the numbers are accepted.
  for (const Case& c : {Case{"bytes=0-9", 0, 9}, Case{"bytes=10-", 10, n - 1}, Case{"bytes=-7", n - 7, n - 1},
                        Case{"bytes=5-5", 5, 5}, Case{"bytes=100-99999999", 100, n - 1},
                        Case{"bytes=0-99999999999999999999999999", 0, n - 1}, Case{"bytes=-99999", 0, n - 1},
                        Case{"bytes= 3 - 4 ", 3, 4}, Case{"bytes=" + std::to_string(n - 1) + "-", n - 1, n - 1}}) {
    Response r = s.get(target, {{"Range", c.range}});
    ASSERT_EQ(r.status, 206) << c.range;
    // Both ends belong to the range, hence the + 1: "0-9" is ten bytes, which is also the
    // Content-Length expected from HEAD below.
    EXPECT_EQ(r.body, lic.substr(c.start, c.end - c.start + 1)) << c.range;
    EXPECT_EQ(r.header("Content-Range").value_or(""),
              "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/" + std::to_string(n))
        << c.range;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Accept-Ranges").value_or(""), "bytes");
  }
  // HEAD with a range: the 206 headers only.
  Response h = s.request("HEAD", target, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(h.status, 206);
  EXPECT_EQ(h.header("Content-Length").value_or(""), "10");
}

TEST(Files, MultipleByteRanges) {
  OpenStudio s;
  std::string lic = threeFile("LICENSE");
  Response r = s.get(s.prefix + "vendor/LICENSE-three.txt", {{"Range", "bytes=0-3,10-19,-5"}});
  ASSERT_EQ(r.status, 206);
  std::string type = r.header("Content-Type").value_or("");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/byteranges; boundary=(.+)"))) << type;
  std::string boundary = m[1].str();
  EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(r.body.size()));
  // Parse the parts.
  std::vector<std::pair<std::string, std::string>> parts;  // Content-Range, bytes
  std::size_t pos = 0;
  std::string delim = "--" + boundary;
  // Goes from one delimiter to the next. Two dashes after it mark the end of the body; a line end
  // starts a part, whose headers run up to the empty line. The length of the data is taken from
  // Content-Range, not from a search for the next delimiter.
  for (;;) {
    pos = r.body.find(delim, pos);
    ASSERT_NE(pos, std::string::npos);
    pos += delim.size();
    if (r.body.compare(pos, 2, "--") == 0) break;
    ASSERT_EQ(r.body.compare(pos, 2, "\r\n"), 0);
    auto headEnd = r.body.find("\r\n\r\n", pos);
    std::string head = r.body.substr(pos + 2, headEnd - pos - 2);
    std::smatch cr;
    ASSERT_TRUE(std::regex_search(head, cr, std::regex("Content-Range: bytes ([0-9]+)-([0-9]+)/([0-9]+)")));
    EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
    std::size_t a = std::stoul(cr[1].str()), b = std::stoul(cr[2].str());
    std::string bytes = r.body.substr(headEnd + 4, b - a + 1);
    EXPECT_EQ(bytes, lic.substr(a, b - a + 1));
    EXPECT_EQ(r.body.compare(headEnd + 4 + bytes.size(), 2, "\r\n"), 0);
    parts.emplace_back(cr[1].str() + "-" + cr[2].str(), bytes);
    // Moves past the data before searching again, so that bytes within a part are not taken for a
    // delimiter.
    pos = headEnd + 4 + bytes.size();
  }
  std::size_t n = lic.size();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].first, "0-3");
  EXPECT_EQ(parts[1].first, "10-19");
  // The suffix "-5" comes back with its real positions, and the parts keep the order of the
  // request.
  EXPECT_EQ(parts[2].first, std::to_string(n - 5) + "-" + std::to_string(n - 1));
}

TEST(Files, UnsatisfiableAndIgnoredRanges) {
  OpenStudio s;
  std::string lic = threeFile("LICENSE");
  std::string n = std::to_string(lic.size());
  std::string target = s.prefix + "vendor/LICENSE-three.txt";
  // Offsets start at 0, so n itself is already one past the last byte. "-0" asks for no bytes at
  // all. The remaining rows are malformed, and they too get 416 and not the whole file.
  for (std::string range :
       {"bytes=" + n + "-", "bytes=" + n + "-" + n, std::string("bytes=99999999999-"), std::string("bytes=-0"),
        std::string("bytes=abc"), std::string("bytes=5-1"), std::string("bytes=1-2-3"), std::string("bytes=--1"),
        std::string("bytes="), std::string("bytes=x-"), std::string("bytes=1-x")}) {
    Response r = s.get(target, {{"Range", range}});
    expectPlainError(r, 416, "Requested range not satisfiable.", range);
    // With no range to name, the field gives a star and the full size, from which a client can
    // work out a valid request.
    EXPECT_EQ(r.header("Content-Range").value_or(""), "bytes */" + n) << range;
    expectSecurityHeaders(r, range);
  }
  // Ranges that are ignored: the whole file, 200.
  std::string many = "bytes=";
  // 500 ranges of one byte each, with a comma left at the end. This many are not answered in parts
  // but with the plain file.
  for (int i = 0; i < 500; ++i) many += std::to_string(i) + "-" + std::to_string(i) + ",";
  std::string overlapping = "bytes=0-,0-,0-";
  for (auto [range, extra] :
       {std::pair{std::string("items=0-5"), std::string()}, std::pair{overlapping, std::string()},
        std::pair{many, std::string()}, std::pair{std::string("bytes=0-5"), std::string("If-Range")}}) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Range", range}};
    // In the last row extra is the name of a field, sent with a made-up tag. If-Range asks for the
    // part just if the tag still matches; as it does not, the whole file is the right answer.
    if (!extra.empty()) headers.emplace_back(extra, "\"some-etag\"");
    Response r = s.get(target, headers);
    EXPECT_EQ(r.status, 200) << range.substr(0, 40) << " " << extra;
    EXPECT_EQ(r.body, lic);
  }
}

// ---- connections, time-outs, close -----------------------------------------------------------

TEST(Connections, KeepAliveServesManyRequestsOnOneConnection) {
  OpenStudio s;
  Client c(s.port);
  for (int i = 0; i < 50; ++i) {
    c.send(s.requestText("GET", s.prefix + "vendor/LICENSE-three.txt"));
    Response r = c.read();
    // Fatal, since after one wrong answer the remaining reads on this connection would no longer
    // line up with their requests.
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(r.has("Connection"));
  }
  // Pipelined requests are answered in order.
  std::string batch;
  // Even steps ask for "vendor/?" and odd ones for "vendor/", so a query that is there but empty
  // must give the listing as well.
  for (int i = 0; i < 10; ++i) batch += s.requestText("GET", s.prefix + "vendor/" + (i % 2 ? "" : "?"));
  c.send(batch);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c.read().status, 200);
  // "Connection: close" is honoured.
  c.send(s.requestText("GET", s.prefix + "vendor/", {{"Connection", "close"}}));
  Response last = c.read();
  EXPECT_EQ(last.header("Connection").value_or(""), "close");
  EXPECT_TRUE(c.waitClosed(3s));
}

TEST(Connections, SlowHeadersAreCutOffAfterFiveSecondsWhileOthersAreServed) {
  OpenStudio s;
  Client slow(s.port);
  auto start = Clock::now();
  slow.send("GET " + s.prefix + " HTTP/1.1\r\n");
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    // One line each half second, for 10 seconds at most. A limit on the pause between bytes would
    // be reset by each line and would not fire, so a cut after five seconds shows that the limit
    // covers the headers as a whole.
    for (int i = 0; i < 20 && !stop; ++i) {
      std::this_thread::sleep_for(500ms);  // a header line now and then: the slow client itself
      if (!slow.trySend("X-Slow-" + std::to_string(i) + ": y\r\n")) break;
    }
  });
  // Meanwhile other clients are served at once.
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    Response r = s.get(s.prefix + "vendor/three.module.min.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(seconds(Clock::now() - t0), 2.0);
    std::this_thread::sleep_for(300ms);  // spreads the five over the slow client's time
  }
  bool closed = slow.waitClosed(10s);
  double elapsed = seconds(Clock::now() - start);
  // The thread uses the slow client and is joined before the checks, so that a failure cannot
  // leave it running. It wakes within half a second to see the flag.
  stop = true;
  dribble.join();
  EXPECT_TRUE(closed);
  // The lower bound is a little under five seconds to allow for timer differences. The upper one
  // leaves room for a busy machine, yet is well below the 15 seconds that bodies and idle
  // connections get.
  EXPECT_GE(elapsed, 4.8);
  EXPECT_LT(elapsed, 8.0);
  // Nothing but possibly an error answer came back.
  if (!slow.pending().empty()) EXPECT_EQ(slow.pending().rfind("HTTP/1.1 ", 0), 0u);
}

TEST(Connections, StalledBodyIsCutOffAfterFifteenSecondsWhileOthersAreServed) {
  OpenStudio s;
  Client stalled(s.port);
  auto start = Clock::now();
  // States 1000 bytes and sends just the first few, so the request stays unfinished while its
  // headers are complete. This puts it under the longer limit for bodies and not the one for
  // headers.
  stalled.send("PUT " + s.prefix + "service/preferences HTTP/1.1\r\nHost: " + s.host + "\r\nX-Quarro-Studio: " +
               qs::kStudioMarkerValue + "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"a\":");
  // A GET that waits on a static file: also a stalled request body, on the static path.
  Client stalledStatic(s.port);
  stalledStatic.send("GET " + s.prefix + "vendor/LICENSE-three.txt HTTP/1.1\r\nHost: " + s.host +
                     "\r\nContent-Length: 100\r\n\r\nabc");
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    Response r = s.get(s.prefix);
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(seconds(Clock::now() - t0), 2.0);
    std::this_thread::sleep_for(1s);  // spreads the five over the stalled bodies' time
  }
  // The static answer came at once; the connection ends with the read time-out.
  Response early = stalledStatic.read(false, 2s);
  EXPECT_EQ(early.status, 200);
  EXPECT_TRUE(stalled.waitClosed(20s));
  double elapsed = seconds(Clock::now() - start);
  // The time is measured from before the request was sent and includes the five seconds or more of
  // the loop above, so the wait itself is shorter than the limit.
  EXPECT_GE(elapsed, 14.5);
  EXPECT_LT(elapsed, 19.0);
  EXPECT_TRUE(stalledStatic.waitClosed(3s));
}

TEST(Connections, IdleKeepAliveConnectionIsClosedAfterFifteenSeconds) {
  OpenStudio s;
  Client c(s.port);
  c.send(s.requestText("GET", s.prefix + "vendor/"));
  EXPECT_EQ(c.read().status, 200);
  // Taken after the answer was read, because the idle time starts when a request is done and not
  // when the connection was made.
  auto start = Clock::now();
  EXPECT_FALSE(c.waitClosed(13s));  // still open
  EXPECT_TRUE(c.waitClosed(6s));
  double elapsed = seconds(Clock::now() - start);
  EXPECT_GE(elapsed, 14.5);
  EXPECT_LT(elapsed, 19.0);
}

// Waits until answer bytes wait unread in `c`'s socket: the server is writing to it.
bool beingAnswered(Client& c) {
  // Looks every 10 ms for at most 10 seconds, and returns false if nothing came. It just asks how
  // many bytes are waiting and does not take any, so the server's sending side stays blocked once
  // the buffers are full.
  for (auto t0 = Clock::now(); Clock::now() - t0 < 10s; std::this_thread::sleep_for(10ms)) {
    boost::system::error_code ec;
    if (c.socket().available(ec) > 0) return true;
  }
  return false;
}

// A client that shuts its sending side right after its request still gets the answer, and
// then the end of the connection at once, not after the idle time-out: for an answer made
// at once, by a handler thread, and on the connection's own event loop (a mesh call to a
// site that refuses connections). The client's end may come with the request or after it,
// so each is tried a few times.
TEST(Connections, AClientThatShutsItsSideGetsItsAnswerAndTheEndAtOnce) {
  OpenStudio s("shut", nullptr, "https://127.0.0.1:1");
  struct Case {
    std::string what, target;
    int status;
  } cases[] = {
      {"a file", s.prefix + "vendor/LICENSE-three.txt", 200},
      {"the preferences", s.prefix + "service/preferences", 200},
#ifndef _WIN32
      // On Windows a mesh call runs on a handler thread, the preferences' road. Under Wine
      // its answer to a client that shut its side now and then waits for the write time-out
      // (2 in 480 at a high load), which is not understood yet.
      {"a mesh call", s.prefix + "service/meshes/2", 502},
#endif
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    for (int i = 0; i < 10; ++i) {
      Client c(s.port);
      c.send(s.requestText("GET", k.target, {{"X-Quarro-Studio", "1"}}));
      // Ends the client's sending side while it can still receive. The server sees the end of
      // input, perhaps before its answer is ready, and must not take this for a client that has
      // gone.
      c.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
      EXPECT_EQ(c.read().status, k.status);
      // Three seconds are far below the 15 of the idle limit, so that limit cannot be what closes
      // the connection here.
      EXPECT_TRUE(c.waitClosed(3s));
    }
  }
}

TEST(Connections, SlowReaderDoesNotDelayOthers) {
  OpenStudio s;
  // Clients that ask for the big module over and over and never read.
  std::vector<std::unique_ptr<Client>> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(std::make_unique<Client>(s.port));
    std::string many;
    // Twenty large answers per client and none of them read: the socket buffers fill up and the
    // server's writes have to wait.
    for (int j = 0; j < 20; ++j) many += s.requestText("GET", s.prefix + "vendor/three.module.min.js");
    stuck.back()->trySend(many);
  }
  // Without this wait the quick requests below could be timed before the server has begun to
  // answer the stuck clients, and the test would show nothing.
  for (auto& c : stuck) ASSERT_TRUE(beingAnswered(*c));
  for (int i = 0; i < 10; ++i) {
    auto t0 = Clock::now();
    Response r = s.get(s.prefix + "vendor/LICENSE-three.txt");
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(seconds(Clock::now() - t0), 1.5);
  }
}

TEST(Connections, CloseReturnsPromptlyWithClientsConnected) {
  // Held by pointer so that the test can destroy it at a chosen point, after the checks on the
  // closed server.
  auto s = std::make_unique<OpenStudio>();
  std::vector<std::unique_ptr<Client>> clients;
  // Idle, half a request line, a stalled service body, a stalled static body, a keep-alive one.
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Client>(s->port));
  clients[1]->send("GET " + s->prefix);
  clients[2]->send("PUT " + s->prefix + "service/preferences HTTP/1.1\r\nHost: " + s->host +
                   "\r\nX-Quarro-Studio: " + qs::kStudioMarkerValue + "\r\nContent-Length: 100\r\n\r\n{");
  auto keep = std::make_unique<Client>(s->port);
  keep->send(s->requestText("GET", s->prefix));
  EXPECT_EQ(keep->read().status, 200);
  clients.push_back(std::move(keep));
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<Client>(s->port));
    std::string many;
    for (int j = 0; j < 30; ++j) many += s->requestText("GET", s->prefix + "vendor/three.module.min.js");
    readers.back()->trySend(many);
  }
  for (auto& c : readers) ASSERT_TRUE(beingAnswered(*c));
  auto t0 = Clock::now();
  s->studio->close();
  double took = seconds(Clock::now() - t0);
  // The clients above are in states that would otherwise last until a time-out of 5 or 15 seconds.
  // A limit of one second shows that close() cuts them off and does not wait for them.
  EXPECT_LT(took, 1.0);
  // Every connection ends at once, and nothing listens any more.
  for (auto& c : clients) EXPECT_TRUE(c->waitClosed(2s));
  for (auto& c : readers) {
    bool closed = false;
    try {
      // A reader that never read gets its buffered bytes first, then the end (or a reset).
      closed = c->waitClosed(3s);
    } catch (...) {
      closed = true;
    }
    EXPECT_TRUE(closed);
  }
  unsigned short port = s->port;
  boost::system::error_code ec;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket probe(ioc);
  // A fresh connection attempt has to fail, which tells a closed listener from one that is still
  // open but no longer answered.
  probe.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec) << "still listening";
  // Closing twice is harmless.
  s->studio->close();
  // The destructor calls close() once more on the closed studio and then removes the data folder.
  s.reset();
}

// ---- bad input -------------------------------------------------------------------------------

TEST(BadInput, MalformedRequestsAreAnswered400AndClosed) {
  OpenStudio s;
  // The rows break the request line, a header line, a percent escape or the framing of the body.
  // Lengths that disagree, or a length together with chunked, leave open where the next request
  // starts, so the connection must end. The last string is given its size because it holds zero
  // bytes, at which a plain string constructor would stop.
  for (std::string raw :
       {std::string("GARBAGE\r\n\r\n"), std::string("GET\r\n\r\n"),
        "G@T " + s.prefix + " HTTP/1.1\r\nHost: " + s.host + "\r\n\r\n",
        std::string("GET * HTTP/1.1\r\nHost: x\r\n\r\n"),
        "GET " + s.prefix + " HTTP/1.1\r\nHost: " + s.host + "\r\nBad Header\r\n\r\n",
        "GET " + s.prefix + " HTTP/1.1\r\nHost: " + s.host + "\r\nContent-Length: 99999999999999999999999\r\n\r\n",
        "GET " + s.prefix + " HTTP/1.1\r\nHost: " + s.host + "\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        "GET " + s.prefix + " HTTP/1.1\r\nHost: " + s.host + "\r\nHost: " + s.host + "\r\n\r\n",
        "GET " + s.prefix + "%zz HTTP/1.1\r\nHost: " + s.host + "\r\n\r\n",
        "GET " + s.prefix + "%4 HTTP/1.1\r\nHost: " + s.host + "\r\n\r\n",
        "GET " + s.prefix + " HTTP/1.1\r\nHost: " + s.host + "\r\nTransfer-Encoding: gzip\r\n\r\n",
        "POST " + s.prefix + "service/x HTTP/1.1\r\nHost: " + s.host + "\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
        "POST " + s.prefix + "service/x HTTP/1.1\r\nHost: " + s.host +
            "\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n"}) {
    // A new connection per row, since the server closes each one after its answer.
    Client c(s.port);
    c.send(raw);
    Response r = c.read();
    EXPECT_EQ(r.status, 400) << raw;
    EXPECT_EQ(r.body, "Bad request.\n") << raw;
    EXPECT_EQ(r.header("Connection").value_or(""), "close") << raw;
    EXPECT_TRUE(c.waitClosed(3s)) << raw;
  }
  // A version other than HTTP/1.x.
  Client c(s.port);
  c.send("GET " + s.prefix + " HTTP/9.9\r\nHost: " + s.host + "\r\n\r\n");
  Response r = c.read();
  EXPECT_TRUE(r.status == 505 || r.status == 400) << r.status;
  EXPECT_TRUE(c.waitClosed(3s));
  // After all the rows the same server must still serve the page.
  EXPECT_EQ(s.get(s.prefix).status, 200);
}

TEST(BadInput, OversizedHeadersAreCapped) {
  OpenStudio s;
  {
    Client c(s.port);
    std::string big =
        "GET " + s.prefix + " HTTP/1.1\r\nHost: " + s.host + "\r\nX-Big: " + std::string(80 * 1024, 'a') + "\r\n\r\n";
    // trySend, because the server may answer and hang up before the 80 KiB are through, and a
    // failed send is not an error here. Together with the 30 KiB that pass at the end, this places
    // the cap between the two sizes.
    c.trySend(big);
    try {
      Response r = c.read();
      EXPECT_EQ(r.status, 431);
      EXPECT_EQ(r.body, "Request header fields too large.\n");
    } catch (const std::runtime_error&) {
      // A reset while sending is acceptable: the server may close at once.
    }
    EXPECT_TRUE(c.waitClosed(3s));
  }
  {
    // Many small fields add up too; a long request line as well.
    Client c(s.port);
    std::string many = "GET " + s.prefix + " HTTP/1.1\r\nHost: " + s.host + "\r\n";
    // Each line is at most 16 bytes long, yet all 5000 come to 78,890 bytes. The cap has to count
    // the headers as a whole and not field by field.
    for (int i = 0; i < 5000; ++i) many += "X-F" + std::to_string(i) + ": value\r\n";
    c.trySend(many + "\r\n");
    try {
      EXPECT_EQ(c.read().status, 431);
    } catch (const std::runtime_error&) {
    }
    Client d(s.port);
    // The long path alone goes over the cap. The expected answer is the same 431 as for large
    // fields, so the request line counts towards the same limit.
    d.trySend("GET " + s.prefix + std::string(100 * 1024, 'x') + " HTTP/1.1\r\nHost: " + s.host + "\r\n\r\n");
    try {
      EXPECT_EQ(d.read().status, 431);
    } catch (const std::runtime_error&) {
    }
  }
  // Headers below the cap are fine.
  Response ok = s.get(s.prefix, {{"X-Big", std::string(30 * 1024, 'b')}});
  EXPECT_EQ(ok.status, 200);
}

#ifdef __linux__
// The iterator itself holds one descriptor while it runs, which is counted too. As this is the
// same at each call, two results can still be compared.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
#endif

TEST(BadInput, ClientsThatVanishNeverHurtTheServer) {
  OpenStudio s;
  // Every large file once first (the server may keep a descriptor for each), then the
  // count of open descriptors is the base line.
  s.get(s.prefix + "vendor/three.module.min.js");
  s.get(s.prefix + "vendor/three.core.min.js");
  // Nothing tells when the server has let those two connections go.
  std::this_thread::sleep_for(100ms);
#ifdef __linux__
  int baseline = openDescriptors();
#endif
  // Vanish mid-response (big file, tiny reads, then close), mid-request, right after
  // connecting, and with a reset.
  for (int i = 0; i < 30; ++i) {
    Client c(s.port);
    // Of the 30 rounds, the first two cases get eight each and the last two get seven, in turn, so
    // the different ways of leaving follow directly on one another.
    switch (i % 4) {
      case 0: {
        c.send(s.requestText("GET", s.prefix + "vendor/three.module.min.js"));
        try {
          // Waits until part of the answer has come, so the client leaves while the server is
          // still sending. Whether the read works out does not matter.
          c.readMore(2s);
        } catch (...) {
        }
        break;
      }
      case 1:
        c.send("GET " + s.prefix + "vendor/three.module");
        break;
      case 2:
        break;
      case 3: {
        c.send(s.requestText("GET", s.prefix + "vendor/three.module.min.js"));
        // With lingering on and a time of zero, closing drops what is unsent and resets the
        // connection, so the server meets an error and not a normal end.
        c.socket().set_option(boost::asio::socket_base::linger(true, 0));  // reset on close
        break;
      }
    }
    c.close();
  }
  // A service request whose client vanishes while the body is being sent.
  for (int i = 0; i < 5; ++i) {
    Client c(s.port);
    // States 50 bytes, sends five and leaves, so the service request is cut off in the middle of
    // its body.
    c.send("PUT " + s.prefix + "service/preferences HTTP/1.1\r\nHost: " + s.host +
           "\r\nX-Quarro-Studio: " + qs::kStudioMarkerValue + "\r\nContent-Length: 50\r\n\r\n{\"x\":");
    c.close();
  }
  // Chunked bodies that are malformed or cut.
  {
    Client c(s.port);
    // "zz" is not a hex number and so no chunk size. This client stays, and must be told with a
    // 400.
    c.send("PUT " + s.prefix + "service/preferences HTTP/1.1\r\nHost: " + s.host + "\r\nX-Quarro-Studio: " +
           qs::kStudioMarkerValue + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(r.status, 400);
  }
#ifdef __linux__
  // No connection is left behind (each one that ended gently lingers at most a moment).
  int now = openDescriptors();
  // Looks again for up to four seconds, since the server lets go of its sockets some time after
  // the clients have closed theirs.
  for (int i = 0; i < 40 && now > baseline; ++i) {
    std::this_thread::sleep_for(100ms);
    now = openDescriptors();
  }
  // At most the base line and not equal to it, because a connection counted there may have gone
  // since.
  EXPECT_LE(now, baseline);
#endif
  // Then the server still serves in full.
  for (int i = 0; i < 5; ++i) {
    Response r = s.get(s.prefix + "vendor/three.module.min.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), threeFile("build/three.module.min.js").size());
  }
}

TEST(BadInput, RequestBodiesOnStaticPathsDoNotBreakKeepAlive) {
  OpenStudio s;
  Client c(s.port);
  // Three requests in one write, the first two with bodies that nobody needs. The server has to
  // skip exactly 5 and 3 bytes; if it left "hello" in place, the next request would begin with
  // "helloPOST" and the answers would no longer be 200, 405, 200.
  c.send("GET " + s.prefix + "vendor/ HTTP/1.1\r\nHost: " + s.host + "\r\nContent-Length: 5\r\n\r\nhello" +
         s.requestText("POST", s.prefix + "index.html", {}, "abc") + s.requestText("GET", s.prefix + "vendor/"));
  EXPECT_EQ(c.read().status, 200);
  EXPECT_EQ(c.read().status, 405);
  EXPECT_EQ(c.read().status, 200);
}

TEST(BadInput, ExpectContinueGetsTheBodyRead) {
  OpenStudio s;
  Client c(s.port);
  // The client announces two bytes but holds them back until it is told to go on. If the server
  // waited for them in silence, both sides would wait until the time-out.
  c.send("PUT " + s.prefix + "service/preferences HTTP/1.1\r\nHost: " + s.host +
         "\r\nX-Quarro-Studio: " + qs::kStudioMarkerValue +
         "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // The server asks for the body when the handler reads it.
  ASSERT_TRUE(c.readMore(5s));
  // rfind with position 0 checks that the text starts with the interim answer. It has to be there
  // before the body is sent on the next line.
  EXPECT_EQ(c.pending().rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << c.pending();
  c.send("{}");
  Response r = c.read();
  EXPECT_LT(r.status, 300) << r.status << " " << r.body;
}

}  // namespace
