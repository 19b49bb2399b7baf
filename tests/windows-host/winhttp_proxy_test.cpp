// The account proxy over the WinHTTP client, against the reference site and the scripted
// upstream: the cases where the HTTPS client decides the outcome (sign-in cookies,
// streamed uploads, redirects, gzip and the relay cap, broken and silent sites,
// cancellation and the deadlines). The test CA is trusted through the user's root store.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stop_token>

#include "direct_proxy.h"
#include "fake_http.h"
#include "site_bridge.h"
#include "account-proxy.h"

namespace qstest {
namespace {

const std::string kGameA = "0123456789abcdef0123456789abcdef";
// Both session values are 43 characters long: b_- and 40 b make 43, and bring in the underscore
// and hyphen. The refused values in the sign-in test differ from this form in one way each.
const std::string kCookieA = std::string(43, 'A');
const std::string kCookieB = "b_-" + std::string(40, 'b');
const std::string kAdaProof = "DeoUCKGpTXzr6CvzSpLsaI6A6qDwHwWHlJOOXfW52YQ";  // ada / lovelace-1815
constexpr std::size_t kRelayCap = 1816384;
const std::string kUnreachable = "Couldn't reach the Quarro server. Check that the site is running.\n";

using Proxy = DirectProxy;

std::string loginBody(const std::string& user, const std::string& proof) {
  return json{{"username", user}, {"proof", proof}}.dump();
}

// json::array keeps name and value a two-element list. In plain braces a list of such pairs would
// turn into a JSON object, which can't hold two Set-Cookie headers.
json setCookie(const std::string& v) {
  return json::array({"Set-Cookie", "__Host-quarro=" + v + "; Secure; HttpOnly; Path=/"});
}

json jsonAnswer(int status, const std::string& body) {
  return {{"status", status},
          {"headers", json::array({json::array({"Content-Type", "application/json"})})},
          {"body", body}};
}

json okLogin(const std::string& cookie) {
  return {{"status", 200},
          {"headers", json::array({setCookie(cookie), json::array({"Content-Type", "application/json"})})},
          {"body", "{}"}};
}

// ---- The reference site ---------------------------------------------------------------

TEST(WinHttpReferenceSite, SignInSaveOpenAndSignOut) {
  NodeProcess site({sourcePath("tests/site/server.mjs"), "--events"});
  Proxy proxy(site.origin(), site.ca());
  auto r = proxy.call(
      Call{"POST", "/login", {{"Content-Type", "application/json; charset=utf-8"}}, loginBody("ada", kAdaProof)});
  ASSERT_EQ(r.status, 200) << r.body;
  // The session stays in the proxy: the page gets no cookie, and the calls below succeed without
  // sending one.
  EXPECT_FALSE(r.header.has("Set-Cookie"));
  EXPECT_EQ(json::parse(proxy.call({"GET", "/session"}).body)["username"], "ada");

  const std::string doc = R"({"format":"quarro-build","version":5,"instances":[]})";
  r = proxy.call(Call{"PUT",
                      "/games/" + kGameA,
                      {{"Content-Type", "application/json"}, {"X-Quarro-Account", "ada"}},
                      json{{"revision", 0}, {"name", "Tower"}, {"game", json::parse(doc)}}.dump()});
  ASSERT_EQ(r.status, 200) << r.body;
  r = proxy.call({"GET", "/games/" + kGameA, {{"X-Quarro-Account", "ada"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["name"], "Tower");
  EXPECT_EQ(proxy.call({"GET", "/meshes?q=", {}}).status, 200);

  EXPECT_EQ(proxy.call({"POST", "/logout"}).status, 204);
  EXPECT_EQ(proxy.call({"GET", "/session"}).body, R"({"username":null})");
  EXPECT_EQ(proxy.call({"GET", "/games"}).status, 401);
}

// ---- The scripted upstream ------------------------------------------------------------

class WinHttpScripted : public ::testing::Test {
 protected:
  // One upstream serves the whole suite, so tests keep apart by their plan and by a mark taken
  // before the calls they look at.
  static void SetUpTestSuite() { up = new NodeProcess({sourcePath("tests/site/scripted.mjs")}); }
  static void TearDownTestSuite() { delete up; }
  void SetUp() override {
    // An empty plan and a new proxy: each test starts signed out and without the answers planned
    // by the one before.
    plan(json::object());
    proxy = std::make_unique<Proxy>(up->origin(), up->ca());
  }
  void TearDown() override { up->control({{"release", true}}); }

  void plan(json p) { up->control({{"plan", std::move(p)}}); }

  // Goes through the proxy's sign-in route and leaves an empty plan behind, so a test plans its
  // answers after signing in. A failed ASSERT only leaves this helper; the calling test runs on.
  void signIn(const std::string& cookie = kCookieA) {
    plan({{"POST /api/login", okLogin(cookie)}});
    ASSERT_EQ(proxy->call(jsonCall("POST", "/login", loginBody("ada", kAdaProof))).status, 200);
    plan(json::object());
  }

  // The cookie the next Games call carries; "" when signed out.
  std::string cookieSent() {
    // This plan is the helper's own, so callers plan again afterwards. The planned answer is 200,
    // so a 401 comes from the proxy itself, which then has no session to send. The mark is taken
    // before the call, so an older Games request isn't read.
    plan({{"GET /api/games", jsonAnswer(200, "{}")}});
    auto mark = up->lineCount();
    auto r = proxy->call({"GET", "/games"});
    if (r.status == 401) return "";
    auto e = up->waitRequest(mark, "GET", "/api/games");
    if (!e) return "<no request>";
    auto c = rawHeader(*e, "Cookie");
    return c.empty() ? "<no cookie>" : c[0];
  }

  static NodeProcess* up;
  std::unique_ptr<Proxy> proxy;
};
NodeProcess* WinHttpScripted::up = nullptr;

TEST_F(WinHttpScripted, UploadCarriesExactlyTheDocumentedHeaders) {
  signIn();
  plan({{"PUT /api/games/" + kGameA, jsonAnswer(200, "{}")}, {"GET /api/meshes/7", jsonAnswer(200, "{}")}});
  auto mark = up->lineCount();
  const std::string big(300000, 'g');  // several chunks
  // Authorization is there to be dropped: it must be missing from the names compared below, while
  // cookie, origin and content-length are added.
  Call put{"PUT",
           "/games/" + kGameA,
           {{"Content-Type", "application/json"}, {"X-Quarro-Account", "ada"}, {"Authorization", "x"}},
           big};
  EXPECT_EQ(proxy->call(put).status, 200);
  EXPECT_EQ(proxy->call({"GET", "/meshes/7", {{"X-Quarro-Account", "ada"}}}).status, 200);
  auto reqs = up->eventsSince(mark, "request", 2);
  ASSERT_EQ(reqs.size(), 2u);
  auto names = [](const json& e) {
    std::vector<std::string> out;
    // Names are at the even places of the flat header list. Those an HTTP client adds by itself
    // are left out, and sorting makes the comparison independent of the order sent.
    for (std::size_t i = 0; i < e["headers"].size(); i += 2) {
      std::string n = e["headers"][i];
      for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (n != "host" && n != "user-agent" && n != "accept" && n != "accept-encoding" && n != "connection" &&
          n != "cache-control")
        out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(reqs[0]),
            (std::vector<std::string>{"content-length", "content-type", "cookie", "origin", "x-quarro-account"}));
  EXPECT_EQ(rawHeader(reqs[0], "Cookie")[0], "__Host-quarro=" + kCookieA);
  EXPECT_EQ(rawHeader(reqs[0], "Origin")[0], up->origin());
  EXPECT_EQ(rawHeader(reqs[0], "Accept-Encoding")[0], "gzip");
  EXPECT_EQ(reqs[0]["bodyLength"], big.size());
  EXPECT_TRUE(reqs[0]["complete"]);
  // Signed in, and with the account header given, a mesh request still carries neither cookie nor
  // account name.
  EXPECT_EQ(names(reqs[1]), std::vector<std::string>{"origin"});
}

TEST_F(WinHttpScripted, SignInTakesTheFirstValidCookieAndWinHttpKeepsNone) {
  // The first value has the right length, 4 + 39 = 43, and only its exclamation mark is wrong, so
  // the second cookie must be taken.
  plan({{"POST /api/login",
         {{"status", 200},
          {"headers", json::array({setCookie("bad!" + std::string(39, 'x')), setCookie(kCookieB)})},
          {"body", "{}"}}},
        {"GET /api/meshes/1", jsonAnswer(200, "{}")}});
  EXPECT_EQ(proxy->call(jsonCall("POST", "/login", loginBody("ada", kAdaProof))).status, 200);
  auto mark = up->lineCount();
  proxy->call({"GET", "/meshes/1"});
  auto reqs = up->eventsSince(mark, "request", 1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(rawHeader(reqs[0], "Cookie").empty());  // no cookie store of the client's own
  EXPECT_EQ(cookieSent(), "__Host-quarro=" + kCookieB);

  // 42 characters is one too few, so the answer holds no usable session. The sign-in fails with
  // 502 although the site said 200, and the earlier session stays.
  plan({{"POST /api/login",
         {{"status", 200}, {"headers", json::array({setCookie(std::string(42, 'x'))})}, {"body", "{}"}}}});
  auto r = proxy->call(jsonCall("POST", "/login", loginBody("ada", kAdaProof)));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "Quarro did not return a sign-in session.\n");
  EXPECT_EQ(cookieSent(), "__Host-quarro=" + kCookieB);
}

TEST_F(WinHttpScripted, RedirectsAreHandedBackNeverFollowed) {
  signIn();
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    plan({{"GET /api/games/" + kGameA,
           {{"status", status}, {"headers", json::array({json::array({"Location", "/api/meshes/1"})})}}}});
    auto mark = up->lineCount();
    auto r = proxy->call({"GET", "/games/" + kGameA});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "Quarro returned an unexpected redirect.\n");
    EXPECT_EQ(up->requestsSince(mark, 1), std::vector<std::string>{"GET /api/games/" + kGameA});
  }
}

TEST_F(WinHttpScripted, StatusesAndSignOutRules) {
  signIn();
  // The same status has two effects: from a mesh route a 401 is passed on and the session stays,
  // from a Games route it ends the session as well.
  plan({{"GET /api/meshes/5", jsonAnswer(401, "{\"error\":\"m\"}")},
        {"GET /api/games/" + kGameA, jsonAnswer(401, "{\"error\":\"g\"}")}});
  auto r = proxy->call({"GET", "/meshes/5"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"m\"}");
  EXPECT_EQ(cookieSent(), "__Host-quarro=" + kCookieA);
  // cookieSent put its own plan in place, so the Games answer is planned again.
  plan({{"GET /api/games/" + kGameA, jsonAnswer(401, "{\"error\":\"g\"}")}});
  EXPECT_EQ(proxy->call({"GET", "/games/" + kGameA}).status, 401);
  EXPECT_EQ(cookieSent(), "");
}

TEST_F(WinHttpScripted, BodiesAreDecodedAndCutAtTheCap) {
  // Mesh 1 is 10 x 200,000 = 2,000,000 bytes, over the cap. The cap minus 4 is 1,816,380, a
  // multiple of 10, so the last four bytes kept are 0123. Mesh 2 has no end, so the call must
  // return at the cap by itself. Mesh 3 is far below the cap as sent, so it is cut only if decoded
  // bytes are counted.
  plan({{"GET /api/meshes/1",
         {{"status", 206},
          {"headers", json::array({json::array({"Content-Type", "application/x-big"})})},
          {"repeat", {"0123456789", 200000}}}},
        {"GET /api/meshes/2", {{"status", 200}, {"endless", true}}},
        {"GET /api/meshes/3", {{"status", 200}, {"gzip", true}, {"repeat", {"z", 2000000}}}},
        {"GET /api/meshes/4", {{"status", 200}, {"gzip", true}, {"body", "{\"small\":true}"}}},
        {"GET /api/meshes/6", jsonAnswer(200, "{}")}});
  auto r = proxy->call({"GET", "/meshes/1"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header.get("Content-Type"), "application/x-big");
  ASSERT_EQ(r.body.size(), kRelayCap);
  EXPECT_EQ(r.body.substr(kRelayCap - 4), "0123");
  EXPECT_EQ(proxy->call({"GET", "/meshes/2"}).body.size(), kRelayCap);
  r = proxy->call({"GET", "/meshes/3"});
  EXPECT_EQ(r.body.size(), kRelayCap);  // decoded bytes
  EXPECT_EQ(r.body.find_first_not_of('z'), std::string::npos);
  EXPECT_EQ(proxy->call({"GET", "/meshes/4"}).body, "{\"small\":true}");
  EXPECT_EQ(proxy->call({"GET", "/meshes/6"}).body, "{}");  // later calls still work
}

TEST_F(WinHttpScripted, OversizedUploadsNeverReachTheSiteWhole) {
  signIn();
  // A good sign-in answer is planned, so the 502 can't be the upstream's doing.
  plan({{"POST /api/login", okLogin(kCookieA)}});
  auto mark = up->lineCount();
  auto r = proxy->call(jsonCall("POST", "/login", std::string(1025, ' ')));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, kUnreachable);
  // Two outcomes pass: no request seen within 2 seconds, or one whose body was broken off.
  auto e = up->waitEvent(
      mark, [](const json& e) { return e.value("event", "") == "request"; }, 2s);
  if (e) EXPECT_FALSE((*e)["complete"]);
  EXPECT_EQ(cookieSent(), "__Host-quarro=" + kCookieA);
}

TEST_F(WinHttpScripted, BrokenAndSilentSites) {
  signIn();
  // Three ways to fail. No answer at all gives 502; a break inside the body comes after the status
  // was received, so it stays 200 with a short body; a stall runs into the time-out. None of them
  // ends the session.
  plan({{"GET /api/games/" + kGameA, {{"reset", true}}},
        {"GET /api/meshes/8", {{"status", 200}, {"repeat", {"d", 300000}}, {"dropAfter", 100000}}},
        {"GET /api/meshes/10", {{"stall", true}}}});
  auto r = proxy->call({"GET", "/games/" + kGameA});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, kUnreachable);
  r = proxy->call({"GET", "/meshes/8"});
  EXPECT_EQ(r.status, 200);
  EXPECT_LE(r.body.size(), 100000u);
  r = proxy->call({"GET", "/meshes/10"});  // ends by the 10-second time-out
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, kUnreachable);
  EXPECT_EQ(cookieSent(), "__Host-quarro=" + kCookieA);
}

TEST_F(WinHttpScripted, PageGoingAwayCancelsTheExchange) {
  plan({{"GET /api/meshes/3", {{"stall", true}}}});
  std::stop_source page;
  auto mark = up->lineCount();
  // The call blocks until its exchange ends, so it runs on a thread of its own. Should the ASSERT
  // below leave early, the future's destructor waits for that thread, while page still exists
  // because it was declared before it.
  auto call = std::async(std::launch::async, [&] { return proxy->call({"GET", "/meshes/3"}, page.get_token()); });
  ASSERT_TRUE(up->waitRequest(mark, "GET", "/api/meshes/3"));
  page.request_stop();
  // The call ends with the page; Wine's WinHTTP closes the abandoned connection later,
  // so when the site sees it go is not checked here.
  EXPECT_EQ(call.get().status, 502);
}

TEST_F(WinHttpScripted, ClosingSignsOutOnceAndGivesUpOnAStalledSite) {
  signIn();
  plan({{"POST /api/logout", jsonAnswer(200, "{}")}});
  auto mark = up->lineCount();
  // The second close must send nothing: the session went with the first.
  proxy->accounts.close();
  proxy->accounts.close();
  auto reqs = up->eventsSince(mark, "request", 1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["url"], "/api/logout");
  EXPECT_EQ(rawHeader(reqs[0], "Cookie")[0], "__Host-quarro=" + kCookieA);

  proxy = std::make_unique<Proxy>(up->origin(), up->ca());
  signIn();
  plan({{"POST /api/logout", {{"stall", true}}}});
  proxy->accounts.close();  // returns by the 1.5-second deadline
  // The session is dropped even though the site never confirmed the sign-out.
  EXPECT_EQ(cookieSent(), "");
}

TEST(WinHttpNoSite, UnreachableSiteAnd204Logout) {
  // No server is expected on port 1, so the connection fails. This proxy never signed in, so it
  // has no session to end, and sign-out still answers 204.
  Proxy proxy("https://localhost:1", "");
  auto r = proxy.call({"GET", "/meshes/1"});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, kUnreachable);
  EXPECT_EQ(proxy.call({"POST", "/logout"}).status, 204);
}

}  // namespace
}  // namespace qstest
