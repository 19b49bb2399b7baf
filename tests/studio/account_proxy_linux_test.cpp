// The account proxy's routes, state and relay rules, against the reference site and
// against a scripted upstream for what a good site never does.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "account_proxy.h"
#include "http-server.h"

namespace qstest {
namespace {

// Game ids are 32 lowercase hex digits. The route test below shows that capitals or a 33rd digit
// get no route.
const std::string kGameA = "0123456789abcdef0123456789abcdef";
const std::string kGameB = "fedcba9876543210fedcba9876543210";
// A sign-in value must have 43 characters from letters, digits, '_' and '-'. The second one, 3 +
// 40 characters, also covers the two punctuation marks, and the two differ so that a test can tell
// which sign-in was sent.
const std::string kCookieA = std::string(43, 'A');
const std::string kCookieB = "b_-" + std::string(40, 'b');
// The largest answer body in decoded bytes that reaches the page. The tests below expect longer
// bodies to be cut to exactly this size and a body of exactly this size to arrive whole.
constexpr std::size_t kRelayCap = 1816384;

std::string loginBody(const std::string& user, const std::string& proof) {
  return json{{"username", user}, {"proof", proof}}.dump();
}

// Headers are arrays of name and value pairs, built with json::array on purpose: the JSON library
// would turn a plain brace list of such pairs into an object, which cannot hold two Set-Cookie
// entries or keep their order.
json setCookie(const std::string& v) {
  return json::array({"Set-Cookie", "__Host-quarro=" + v + "; Secure; HttpOnly; Path=/; SameSite=Strict"});
}

// A scripted answer that the proxy accepts as a sign-in: it needs both the status 200 and a
// well-formed cookie, as SignInCapture checks.
json okLogin(const std::string& cookie) {
  return {{"status", 200},
          {"headers", json::array({setCookie(cookie), json::array({"Content-Type", "application/json"})})},
          {"body", R"({"username":"ada"})"}};
}

json jsonAnswer(int status, const std::string& body) {
  return {{"status", status},
          {"headers", json::array({json::array({"Content-Type", "application/json"})})},
          {"body", body}};
}

// ---- Against the reference site -------------------------------------------------------

class ReferenceSiteTest : public ::testing::Test {
 protected:
  // A page size of 2 makes the three Games saved further down span two pages. The site process is
  // shared by the whole suite, so saved Games outlive a test: another test that saves as ada would
  // change the list that SignInSaveListOpenAndSignOut expects.
  static void SetUpTestSuite() { site = new NodeProcess(startReferenceSite({"--page-size", "2"})); }
  static void TearDownTestSuite() { delete site; }
  // A new studio for each test starts signed out, whatever the test before it did.
  void SetUp() override { proxy = std::make_unique<ServerProxy>(site->origin(), site->ca()); }
  static NodeProcess* site;
  std::unique_ptr<ServerProxy> proxy;
};
NodeProcess* ReferenceSiteTest::site = nullptr;

// Signed out, the proxy answers account calls by itself. The session call is not an error but a
// 200 with a null username, while the Game calls get the 401 text that cookieSent() later uses to
// recognise this state.
TEST_F(ReferenceSiteTest, SignedOutAnswersWithoutAskingTheSite) {
  auto mark = site->lineCount();
  struct Case {
    Call call;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      {{"GET", "/session"}, 200, R"({"username":null})", "application/json"},
      {{"GET", "/games"}, 401, "Log in to access your saved build.\n", "text/plain; charset=utf-8"},
      {{"GET", "/games?before=abc"}, 401, "Log in to access your saved build.\n", "text/plain; charset=utf-8"},
      {{"GET", "/games/" + kGameA}, 401, "Log in to access your saved build.\n", "text/plain; charset=utf-8"},
      {jsonCall("PUT", "/games/" + kGameA, "{}"), 401, "Log in to access your saved build.\n",
       "text/plain; charset=utf-8"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target);
    auto r = proxy->call(c.call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header.get("Content-Type"), c.type);
  }
  // The mark is the length of the site's log before the calls, so requests of earlier tests are
  // not counted. An empty list shows that the answers came from the studio alone.
  EXPECT_EQ(site->requestsSince(mark), std::vector<std::string>{});
}

// Unknown paths and wrong methods both get 405, not 404. The mesh ids cover the edges of the
// accepted form: "0" and the leading zero of "01" are refused, as are a fraction and 16 digits,
// while MeshLibrary opens an id of 15 digits.
TEST_F(ReferenceSiteTest, RequestsWithoutARouteAreRefused) {
  auto mark = site->lineCount();
  const std::vector<Call> calls = {
      {"GET", "/games/0123456789ABCDEF0123456789ABCDEF"},
      {"DELETE", "/games/" + kGameA},
      {"GET", "/games/" + kGameA + "0"},
      {"GET", "/games/"},
      {"HEAD", "/games"},
      {"GET", "/Games"},
      {"POST", "/session"},
      {"GET", "/login"},
      {"GET", "/meshes/0"},
      {"GET", "/meshes/01"},
      {"GET", "/meshes/1234567890123456"},
      {"GET", "/meshes/1.5"},
      {"PUT", "/meshes/2"},
      {"GET", "/preferences/x"},
  };
  for (auto& c : calls) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = proxy->call(c);
    EXPECT_EQ(r.status, 405);
    // An answer to HEAD carries no body, so there is no text to compare.
    if (c.method != "HEAD") EXPECT_EQ(r.body, "Method not allowed.\n");
  }
  EXPECT_EQ(site->requestsSince(mark), std::vector<std::string>{});
}

// The media type is compared with its case, so "Application/json" fails, although a parameter such
// as the charset in the sign-in test is accepted. The check comes before the sign-in check: this
// signed-out upload gets 400, while the same upload with the right type gets 401.
TEST_F(ReferenceSiteTest, LoginAndUploadNeedJson) {
  auto mark = site->lineCount();
  for (std::string type : {"text/plain", "", "Application/json", "text/json"}) {
    for (const std::string& target : std::vector<std::string>{"/login", "/games/" + kGameA}) {
      Call c{target == "/login" ? "POST" : "PUT", target, {}, "{}"};
      // The empty type stands for a request without the header, not for a header with an empty
      // value.
      if (!type.empty()) c.headers.emplace_back("Content-Type", type);
      SCOPED_TRACE(c.target + " with " + type);
      auto r = proxy->call(c);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "Expected JSON.\n");
    }
  }
  EXPECT_EQ(site->requestsSince(mark), std::vector<std::string>{});
}

// One account's whole path through the proxy, in an order that matters: each save depends on the
// revision stored by the one before, and the list and download check what those saves left behind.
// The username is sent as " Ada" and comes back as "ada", the form that the account header then
// uses.
TEST_F(ReferenceSiteTest, SignInSaveListOpenAndSignOut) {
  Call login{"POST", "/login", {{"Content-Type", "application/json; charset=utf-8"}}, loginBody(" Ada", kAdaProof)};
  auto r = proxy->call(login);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["username"], "ada");
  // The sign-in cookie stays inside the studio; the page must not see it.
  EXPECT_FALSE(r.header.has("Set-Cookie"));
  EXPECT_EQ(json::parse(proxy->call({"GET", "/session"}).body)["username"], "ada");

  // `revision` is the one the caller believes is stored, with 0 for a new Game. A match stores the
  // Game under the next number; a mismatch is refused.
  auto save = [&](const std::string& id, int revision, const std::string& name) {
    return proxy->call(
        Call{"PUT",
             "/games/" + id,
             {{"Content-Type", "application/json"}, {"X-Quarro-Account", "ada"}},
             json{{"revision", revision}, {"name", name}, {"game", {{"format", "quarro-build"}}}}.dump()});
  };
  r = save(kGameA, 0, "First");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["revision"], 1);
  // The save above moved the Game from 0 to 1, so a second save based on 0 is out of date. The 409
  // comes from the site and is relayed with its JSON body.
  r = save(kGameA, 0, "Stale");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.header.get("Content-Type"), "application/json");
  EXPECT_TRUE(json::parse(r.body).contains("error"));
  // Based on revision 1, this save is accepted and makes revision 2, which the download below
  // expects. It also renames the Game, so the list must show "First again" and neither "First" nor
  // "Stale".
  ASSERT_EQ(save(kGameA, 1, "First again").status, 200);
  ASSERT_EQ(save(kGameB, 0, "Second").status, 200);
  ASSERT_EQ(save("00000000000000000000000000000003", 0, "Third").status, 200);

  // The site's cursor goes back upstream escaped, and the pages join up.
  std::vector<std::string> names;
  std::string cursor;
  // The limit of five pages makes a cursor that never ends fail the comparison below instead of
  // looping for ever. Two pages are expected: "Third" and "Second", then "First again".
  for (int page = 0; page < 5; ++page) {
    r = proxy->call({"GET", "/games" + (cursor.empty() ? "" : "?before=" + qs::http::queryEscape(cursor))});
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    for (auto& g : j["games"]) names.push_back(g["name"]);
    // A missing cursor marks the last page and becomes the empty string here.
    cursor = j.value("next", "");
    if (cursor.empty()) break;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Third", "Second", "First again"}));

  r = proxy->call({"GET", "/games/" + kGameA, {{"X-Quarro-Account", "ada"}}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["revision"], 2);

  r = proxy->call({"POST", "/logout"});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // After the logout the studio is back in its first state: a null username and the local 401.
  EXPECT_EQ(proxy->call({"GET", "/session"}).body, R"({"username":null})");
  EXPECT_EQ(proxy->call({"GET", "/games"}).status, 401);
}

// ada's name with grace's proof is a real refusal by the site, so the text is the site's JSON
// error and not one of the proxy's plain-text messages.
TEST_F(ReferenceSiteTest, SiteErrorsAreRelayedWithTheirBodies) {
  auto r = proxy->call(jsonCall("POST", "/login", loginBody("ada", kGraceProof)));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(json::parse(r.body)["error"], "Wrong username or password.");
  r = proxy->call({"GET", "/meshes/999"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header.get("Content-Type"), "application/json");
}

// Mesh calls work without a sign-in. The capitals in the first query show that the search ignores
// case.
TEST_F(ReferenceSiteTest, MeshLibrary) {
  auto r = proxy->call({"GET", "/meshes?q=PILLAR"});
  ASSERT_EQ(r.status, 200);
  auto found = json::parse(r.body)["meshes"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], "123456789012345");
  EXPECT_EQ(json::parse(proxy->call({"GET", "/meshes?q=17"}).body)["meshes"][0]["name"], "Tetrahedron");
  EXPECT_GE(json::parse(proxy->call({"GET", "/meshes"}).body)["meshes"].size(), 5u);

  r = proxy->call({"GET", "/meshes/123456789012345"});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.transferOk);  // a complete answer, not one cut off after its body
  auto geometry = json::parse(r.body);
  // Three coordinates for each vertex give 12 * 3 = 36 numbers, and three corners for each
  // triangle give 20 * 3 = 60 indices.
  EXPECT_EQ(geometry["positions"].size(), 36u);  // 12 vertices
  EXPECT_EQ(geometry["indices"].size(), 60u);    // 20 triangles
}

// What the site itself promises, asked directly (request() of the connection skips the
// proxy's own caps).
TEST_F(ReferenceSiteTest, SiteCookiesLimitsAndErrors) {
  DirectProxy direct(site->origin(), site->ca());
  // Keeps "no body" apart from "empty body": the first passes a null reader, the second a reader
  // over an empty string. The checks are EXPECT and not ASSERT because ASSERT returns void and
  // cannot be used in a lambda that returns a Reply.
  auto send = [&](const std::string& method, const std::string& path, std::optional<std::string> body) {
    StringBody reader(body.value_or(""));
    auto r = direct.accounts.request({}, method, path, body ? &reader : nullptr, "");
    EXPECT_FALSE(r.err) << r.err.message();
    Reply out;
    if (r.err) return out;
    out.status = r.value->status;
    out.header = r.value->header;
    // At most 1 MiB is read. This must happen before the lambda ends, while the result that owns
    // the body is still there.
    out.body = qs::http::readAll(r.value->body(), 1 << 20).value;
    return out;
  };
  // Two sign-ins of one account must give different cookies. A repeated one would collapse in the
  // set and leave its size at 1.
  std::set<std::string> cookies;
  for (int i = 0; i < 2; ++i) {
    auto r = send("POST", "/api/login", loginBody("GRACE ", kGraceProof));
    ASSERT_EQ(r.status, 200);
    auto set = r.header.values("Set-Cookie");
    ASSERT_EQ(set.size(), 1u);
    // regex_match has to match the whole header, so an additional attribute or a 44th character
    // fails too.
    EXPECT_TRUE(std::regex_match(
        set[0], std::regex("__Host-quarro=[A-Za-z0-9_-]{43}; Secure; HttpOnly; Path=/; SameSite=Strict")))
        << set[0];
    cookies.insert(set[0]);
  }
  EXPECT_EQ(cookies.size(), 2u);

  // This sign-in goes through the login route, which is what stores the cookie, so that the
  // requests below reach the site as grace.
  ASSERT_EQ(direct.call(jsonCall("POST", "/login", loginBody("grace", kGraceProof))).status, 200);
  // One byte above the upload limit. Through the normal route the proxy would cut this body off
  // itself and answer 502, so the site's own 413 can be seen only this way.
  auto r = send("PUT", "/api/games/" + kGameB, std::string(1800001, ' '));
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(json::parse(r.body).contains("error"));
  r = send("GET", "/api/games?before=nonsense", std::nullopt);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(json::parse(r.body).contains("error"));
  r = send("GET", "/api/games/" + kGameA, std::nullopt);  // another account's Game, or none
  EXPECT_EQ(r.status, 404);

  // Only salted hashes of the proofs are kept.
  std::ifstream in(sourcePath("tests/site/fixtures/accounts.json"));
  std::string fixture((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(fixture.find(kAdaProof), std::string::npos);
  EXPECT_EQ(fixture.find(kGraceProof), std::string::npos);
}

// Two saves of one revision that reach the site together (two studios signed in to the
// same account): one is stored, the other gets 409, whichever body completes first.
TEST_F(ReferenceSiteTest, SavesOfOneRevisionArrivingTogetherConflict) {
  // Shared by both uploads. It is declared before the futures, so it is destroyed after them, and
  // their destructors wait for the threads that use it.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  } gate;
  class GatedBody final : public qs::http::BodyReader {
   public:
    GatedBody(Gate& g, std::string s) : g_(g), s_(std::move(s)) {}
    // The first read blocks until the gate opens, which leaves the request with its head sent and
    // its body pending. Later reads find the gate open and pass straight through to the string.
    qs::Result<std::size_t> read(char* buf, std::size_t n) override {
      std::unique_lock lock(g_.mu);
      g_.cv.wait(lock, [&] { return g_.open; });
      return s_.read(buf, n);
    }

   private:
    Gate& g_;
    StringBody s_;
  };

  const std::string id = "c0ffee00c0ffee00c0ffee00c0ffee00";
  const std::string body = json{{"revision", 0}, {"name", "Race"}, {"game", {{"format", "quarro-build"}}}}.dump();
  DirectProxy first(site->origin(), site->ca()), second(site->origin(), site->ca());
  for (auto* studio : {&first, &second})
    ASSERT_EQ(studio->call(jsonCall("POST", "/login", loginBody("grace", kGraceProof))).status, 200);

  // Taken after both logins, so that the two requests counted below can only be the saves.
  auto mark = site->lineCount();
  auto save = [&](DirectProxy& studio) {
    GatedBody gated(gate, body);
    auto r = studio.accounts.request({}, "PUT", "/api/games/" + id, &gated, "grace");
    // A failed exchange becomes -1, which matches neither expected status and so fails the
    // comparison at the end.
    return r.err ? -1 : r.value->status;
  };
  auto a = std::async(std::launch::async, save, std::ref(first));
  auto b = std::async(std::launch::async, save, std::ref(second));
  // Waits for both requests while their bodies are still held back, which proves that the two
  // saves overlap at the site.
  auto arrived = site->eventsSince(mark, "request", 2).size();
  {
    // The gate opens before the count is asserted. If the assertion came first and failed, the
    // test would return with both threads still blocked, and the futures' destructors would wait
    // for them for ever.
    std::lock_guard lock(gate.mu);
    gate.open = true;
    gate.cv.notify_all();
  }
  ASSERT_EQ(arrived, 2u) << "the saves did not reach the site before their bodies";
  // A multiset ignores which save won but keeps duplicates, so two 200s or two 409s fail.
  EXPECT_EQ((std::multiset<int>{a.get(), b.get()}), (std::multiset<int>{200, 409}));
}

// ---- Against the scripted upstream ----------------------------------------------------

class ScriptedTest : public ::testing::Test {
 protected:
  // One scripted process serves the whole suite, and its plan is shared state. SetUp therefore
  // empties the plan, and TearDown releases held answers.
  static void SetUpTestSuite() { up = new NodeProcess({sourcePath("tests/site/scripted.mjs")}); }
  static void TearDownTestSuite() { delete up; }
  void SetUp() override {
    up->control({{"plan", json::object()}});
    proxy = std::make_unique<ServerProxy>(up->origin(), up->ca());
  }
  // This runs before the fixture's proxy is destroyed, so an answer still held after a failed test
  // cannot keep the studio's shutdown waiting.
  void TearDown() override { up->control({{"release", true}}); }

  // A new plan replaces the old one as a whole. Entries that are still needed must be given again,
  // also after signIn() and cookieSent(), which set plans of their own.
  void plan(json p) { up->control({{"plan", std::move(p)}}); }

  // Signs in with `cookie`, leaving the plan empty.
  void signIn(const std::string& cookie = kCookieA) { signIn(*proxy, cookie); }
  // Works for the real studio as well as for the direct proxy, since both offer the same call().
  template <class P>
  void signIn(P& p, const std::string& cookie = kCookieA) {
    plan({{"POST /api/login", okLogin(cookie)}});
    ASSERT_EQ(p.call(jsonCall("POST", "/login", loginBody("ada", kAdaProof))).status, 200);
    plan(json::object());
  }

  // The cookie that the next Games call carries, or "" when the proxy is signed out.
  std::string cookieSent() { return cookieSent(*proxy); }
  // Looks at the sign-in from outside by making a real Games call. It replaces the current plan
  // and adds a request to the log, so callers set their own plan or mark again afterwards. The
  // exact 401 text tells the proxy's own refusal from a 401 of the site, and in that case nothing
  // may have gone upstream.
  template <class P>
  std::string cookieSent(P& p) {
    plan({{"GET /api/games", jsonAnswer(200, R"({"games":[]})")}});
    auto mark = up->lineCount();
    auto r = p.call({"GET", "/games"});
    if (r.status == 401 && r.body == "Log in to access your saved build.\n") {
      EXPECT_TRUE(up->requestsSince(mark).empty());
      return "";
    }
    auto e = up->waitRequest(mark, "GET", "/api/games");
    // These markers differ from the empty string, so a lost request or a missing cookie cannot
    // pass for "signed out".
    if (!e) return "<no request>";
    auto c = rawHeader(*e, "Cookie");
    return c.empty() ? "<no cookie>" : c[0];
  }

  static NodeProcess* up;
  std::unique_ptr<ServerProxy> proxy;
};
NodeProcess* ScriptedTest::up = nullptr;

// Values are decoded and encoded again, not copied: "a%20b%26c" goes upstream as "a+b%26c", and
// "*" becomes "%2A". The first of several values counts and other parameters are dropped. An empty
// `before` is left out, but `q` is sent even when empty. Bytes that are not valid UTF-8, such as
// %FF, pass unchanged.
TEST_F(ScriptedTest, QueryValuesAreEscapedFormStyle) {
  signIn();
  plan({{"GET /api/games", jsonAnswer(200, "{}")}});
  struct Case {
    std::string target, upstream;
  } cases[] = {
      {"/games?before=a+b%26c", "/api/games?before=a+b%26c"},
      {"/games?before=a%20b%26c&before=zzz&x=1", "/api/games?before=a+b%26c"},
      {"/games?before=", "/api/games"},
      {"/games?x=1", "/api/games"},
      {"/games?before=%C3%A9~._-*%2F%0A", "/api/games?before=%C3%A9~._-%2A%2F%0A"},
      {"/meshes", "/api/meshes?q="},
      {"/meshes?q=", "/api/meshes?q="},
      {"/meshes?q=red+brick%21&q=other", "/api/meshes?q=red+brick%21"},
      {"/meshes?q=%00%FF", "/api/meshes?q=%00%FF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto mark = up->lineCount();
    proxy->call({"GET", c.target});
    // The answers do not matter here, just the request line that each call produced.
    EXPECT_EQ(up->requestsSince(mark, 1), std::vector<std::string>{"GET " + c.upstream});
  }
}

// The page sends a foreign cookie, credentials and an unknown header on purpose. What goes
// upstream is built by the proxy: its own cookie and origin and a plain JSON type, with the
// account header as the one value taken over from the page.
TEST_F(ScriptedTest, UpstreamHeadersAreExactlyTheDocumentedOnes) {
  signIn();
  plan({{"PUT /api/games/" + kGameA, jsonAnswer(200, "{}")},
        {"GET /api/meshes/7", jsonAnswer(200, "{}")},
        {"GET /api/session", jsonAnswer(200, "{}")}});
  const std::vector<std::pair<std::string, std::string>> pageHeaders = {
      {"Content-Type", "application/json; charset=utf-8"},
      {"X-Quarro-Account", "ada"},
      {"Cookie", "__Host-quarro=" + kCookieB},
      {"Authorization", "Bearer x"},
      {"X-Other", "1"},
      {"Accept-Encoding", "identity"}};

  auto mark = up->lineCount();
  proxy->call(Call{"PUT", "/games/" + kGameA, pageHeaders, "{\"game\":1}"});
  proxy->call(Call{"GET", "/meshes/7", pageHeaders, std::nullopt});
  proxy->call(Call{"GET", "/session", pageHeaders, std::nullopt});
  auto reqs = up->eventsSince(mark, "request", 3);
  ASSERT_EQ(reqs.size(), 3u);

  // The event lists headers as name, value, name, value, hence the step of 2. Names are lowered
  // and sorted so that case and order do not count, and four names are left out of the comparison:
  // host, user-agent, accept and accept-encoding.
  auto names = [](const json& e) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < e["headers"].size(); i += 2) {
      std::string n = e["headers"][i];
      for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (n != "host" && n != "user-agent" && n != "accept" && n != "accept-encoding") out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // The upload: streamed (chunked, no declared length) with the account and the cookie.
  EXPECT_EQ(names(reqs[0]),
            (std::vector<std::string>{"content-type", "cookie", "origin", "transfer-encoding", "x-quarro-account"}));
  EXPECT_EQ(rawHeader(reqs[0], "Origin")[0], up->origin());
  // The page's charset parameter is not passed on.
  EXPECT_EQ(rawHeader(reqs[0], "Content-Type")[0], "application/json");
  EXPECT_EQ(rawHeader(reqs[0], "Cookie")[0], "__Host-quarro=" + kCookieA);
  EXPECT_EQ(rawHeader(reqs[0], "Transfer-Encoding")[0], "chunked");
  EXPECT_EQ(reqs[0]["body"], "{\"game\":1}");
  // The page asked for "identity", but the proxy chooses the encoding itself and unpacks the
  // answer before relaying it.
  EXPECT_EQ(rawHeader(reqs[0], "Accept-Encoding")[0], "gzip");
  // A mesh call carries neither the account nor the cookie.
  EXPECT_EQ(names(reqs[1]), std::vector<std::string>{"origin"});
  // The session call has no body, so it has neither a content type nor a transfer encoding, but
  // unlike the mesh call it carries the account and the cookie.
  EXPECT_EQ(names(reqs[2]), (std::vector<std::string>{"cookie", "origin", "x-quarro-account"}));
}

// A sign-in needs status 200 and a cookie of the exact name with a valid value; quotes around the
// value are removed. A bad cookie is skipped, not fatal: "bad!" plus 39 letters has the right 43
// characters but a forbidden '!', so the next one is taken. A 200 without a usable cookie becomes
// 502, while other statuses are relayed and their cookies ignored.
TEST_F(ScriptedTest, SignInCapture) {
  struct Case {
    std::string name;
    json answer;
    int status;
    std::string cookieAfter;  // what the next Games call carries; "" signed out
  } cases[] = {
      {"first valid of two",
       {{"status", 200},
        {"headers", json::array({setCookie("bad!" + std::string(39, 'x')), setCookie(kCookieB)})},
        {"body", "{}"}},
       200,
       "__Host-quarro=" + kCookieB},
      {"quoted value",
       {{"status", 200},
        {"headers", json::array({json::array({"Set-Cookie", "__Host-quarro=\"" + kCookieB + "\"; Path=/"})})},
        {"body", "{}"}},
       200,
       "__Host-quarro=" + kCookieB},
      {"42 characters",
       {{"status", 200}, {"headers", json::array({setCookie(std::string(42, 'x'))})}, {"body", "{}"}},
       502,
       ""},
      {"44 characters",
       {{"status", 200}, {"headers", json::array({setCookie(std::string(44, 'x'))})}, {"body", "{}"}},
       502,
       ""},
      {"another name",
       {{"status", 200},
        {"headers", json::array({json::array({"Set-Cookie", "__host-quarro=" + kCookieB})})},
        {"body", "{}"}},
       502,
       ""},
      {"no cookie", {{"status", 200}, {"body", "{}"}}, 502, ""},
      {"refused with a cookie",
       {{"status", 401}, {"headers", json::array({setCookie(kCookieB)})}, {"body", "{\"error\":\"no\"}"}},
       401,
       ""},
      {"201 with a cookie",
       {{"status", 201}, {"headers", json::array({setCookie(kCookieB)})}, {"body", "{}"}},
       201,
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new studio, so a cookie captured by the case before cannot hide a failed
    // capture.
    proxy = std::make_unique<ServerProxy>(up->origin(), up->ca());
    plan({{"POST /api/login", c.answer}});
    auto r = proxy->call(jsonCall("POST", "/login", loginBody("ada", kAdaProof)));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 502) EXPECT_EQ(r.body, "Quarro did not return a sign-in session.\n");
    // Holds for refused and accepted logins alike: the site's cookie never reaches the page.
    EXPECT_FALSE(r.header.has("Set-Cookie"));
    EXPECT_EQ(cookieSent(), c.cookieAfter);
  }
}

// A login replaces the stored cookie only once a new valid one has arrived. Until then the old
// sign-in stays in use, and the login request itself carries it.
TEST_F(ScriptedTest, LoginWhileSignedInSendsTheOldCookieAndKeepsItOnFailure) {
  signIn(kCookieA);
  auto mark = up->lineCount();
  // "short" is not a valid value, so this login fails although the site answered 200.
  plan({{"POST /api/login", {{"status", 200}, {"headers", json::array({setCookie("short")})}, {"body", "{}"}}}});
  EXPECT_EQ(proxy->call(jsonCall("POST", "/login", loginBody("ada", kAdaProof))).status, 502);
  EXPECT_EQ(cookieSent(), "__Host-quarro=" + kCookieA);
  plan({{"POST /api/login", okLogin(kCookieB)}});
  EXPECT_EQ(proxy->call(jsonCall("POST", "/login", loginBody("ada", kAdaProof))).status, 200);
  // The log after the mark starts with the failed login, followed by the Games call of
  // cookieSent(). Just the first entry is examined.
  auto logins = up->eventsSince(mark, "request", 2);
  ASSERT_GE(logins.size(), 2u);
  EXPECT_EQ(rawHeader(logins[0], "Cookie")[0], "__Host-quarro=" + kCookieA);
  EXPECT_EQ(cookieSent(), "__Host-quarro=" + kCookieB);
}

// A 401 from the site ends the sign-in when it answers a Game or session call. A 403 does not, and
// neither does a 401 for a mesh call, which carries no cookie, or for a login, which says nothing
// about the old session. A logout ends it whatever the site answers, even with no answer, and the
// page gets 204 each time.
TEST_F(ScriptedTest, SignOutRules) {
  struct Case {
    std::string name;
    Call call;
    std::string upstreamKey;
    json answer;
    int status;
    bool signedInAfter;
  } cases[] = {
      {"Game download refused",
       {"GET", "/games/" + kGameA},
       "GET /api/games/" + kGameA,
       jsonAnswer(401, R"({"error":"x"})"),
       401,
       false},
      {"session refused", {"GET", "/session"}, "GET /api/session", jsonAnswer(401, "{}"), 401, false},
      {"Game list forbidden", {"GET", "/games"}, "GET /api/games", jsonAnswer(403, "{}"), 403, true},
      {"mesh refused", {"GET", "/meshes/5"}, "GET /api/meshes/5", jsonAnswer(401, "{}"), 401, true},
      {"mesh search refused", {"GET", "/meshes?q=a"}, "GET /api/meshes?q=a", jsonAnswer(401, "{}"), 401, true},
      {"login refused", jsonCall("POST", "/login", "{}"), "POST /api/login", jsonAnswer(401, "{}"), 401, true},
      {"logout answered", {"POST", "/logout"}, "POST /api/logout", jsonAnswer(200, "{}"), 204, false},
      {"logout refused", {"POST", "/logout"}, "POST /api/logout", jsonAnswer(500, "{}"), 204, false},
      {"logout redirected",
       {"POST", "/logout"},
       "POST /api/logout",
       {{"status", 302}, {"headers", json::array({json::array({"Location", "/"})})}},
       204,
       false},
      {"logout without an answer", {"POST", "/logout"}, "POST /api/logout", {{"reset", true}}, 204, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy = std::make_unique<ServerProxy>(up->origin(), up->ca());
    signIn();
    // Set after signIn(), which leaves an empty plan behind.
    plan({{c.upstreamKey, c.answer}});
    auto r = proxy->call(c.call);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 204) EXPECT_EQ(r.body, "");
    EXPECT_EQ(cookieSent(), c.signedInAfter ? "__Host-quarro=" + kCookieA : "");
  }
}

// The site gone while signed in: every call but the logout answers 502 and keeps the
// sign-in; the logout answers 204 and signs out.
TEST_F(ScriptedTest, SiteDownWhileSignedIn) {
  // This test stops its upstream, so it starts one of its own and leaves the shared process
  // running for the other tests. The fixture's plan() would address the shared one, hence the
  // direct control() call.
  auto gone = std::make_unique<NodeProcess>(std::vector<std::string>{sourcePath("tests/site/scripted.mjs")});
  ServerProxy studio(gone->origin(), gone->ca());
  gone->control({{"plan", {{"POST /api/login", okLogin(kCookieA)}}}});
  ASSERT_EQ(studio.call(jsonCall("POST", "/login", loginBody("ada", kAdaProof))).status, 200);
  // Destroying the process object takes the site away while the studio still holds its cookie.
  gone.reset();

  const std::string unreachable = "Couldn't reach the Quarro server. Check that the site is running.\n";
  struct Case {
    Call call;
    int status;
    std::string body;
  } cases[] = {
      {{"GET", "/session"}, 502, unreachable},
      {{"GET", "/games"}, 502, unreachable},  // still signed in: not the signed-out 401
      {jsonCall("PUT", "/games/" + kGameA, "{}"), 502, unreachable},
      {{"GET", "/meshes/2"}, 502, unreachable},
      {jsonCall("POST", "/login", loginBody("ada", kAdaProof)), 502, unreachable},
      {{"POST", "/logout"}, 204, ""},
      {{"GET", "/games"}, 401, "Log in to access your saved build.\n"},
      {{"GET", "/session"}, 200, R"({"username":null})"},
  };
  // The order of the cases is part of the test. The Games call is made once before the logout and
  // once after: 502 shows that the sign-in was kept, 401 that it is gone.
  for (auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target);
    auto r = studio.call(c.call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// The whole 3xx range counts as a redirect, including 300, 304 and the unassigned 399. The page
// gets neither the status nor the Location.
TEST_F(ScriptedTest, RedirectsAreNeverFollowed) {
  signIn();
  for (int status : {301, 302, 303, 304, 307, 308, 300, 399}) {
    SCOPED_TRACE(status);
    auto mark = up->lineCount();
    plan({{"GET /api/games/" + kGameA,
           {{"status", status}, {"headers", json::array({json::array({"Location", "/api/meshes/1"})})}}},
          {"GET /api/meshes/2",
           {{"status", status}, {"headers", json::array({json::array({"Location", "/api/meshes/1"})})}}}});
    for (auto target : {"/games/" + kGameA, std::string("/meshes/2")}) {
      auto r = proxy->call({"GET", target});
      EXPECT_EQ(r.status, 502);
      EXPECT_EQ(r.body, "Quarro returned an unexpected redirect.\n");
      EXPECT_FALSE(r.header.has("Location"));
    }
    // Just the two calls made here may appear. A redirect that was followed would add a request
    // for /api/meshes/1.
    EXPECT_EQ(up->requestsSince(mark, 2).size(), 2u);
  }
}

// From the site's answer come the status, the body and the first Content-Type. The site's cookie,
// policy and custom headers are dropped, and its Cache-Control gives way to no-store.
TEST_F(ScriptedTest, RelayKeepsStatusTypeAndTheGatesHeadersOnly) {
  plan({{"GET /api/meshes/3",
         {{"status", 418},
          {"body", "teapot"},
          {"headers",
           json::array({json::array({"Content-Type", "text/x-odd"}), json::array({"Cache-Control", "max-age=99"}),
                        json::array({"X-Site", "1"}), setCookie(kCookieB), json::array({"Content-Type", "second"}),
                        json::array({"Content-Security-Policy", "none"})})}}},
        {"GET /api/meshes/4", {{"status", 200}, {"body", "untyped"}}}});
  auto r = proxy->call({"GET", "/meshes/3"});
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "teapot");
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& [k, v] : r.header.all()) {
    // These headers belong to the connection between studio and page and may vary, so they are
    // left out of the comparison.
    static const std::vector<std::string> transport = {"Date", "Transfer-Encoding", "Content-Length", "Connection",
                                                       "Keep-Alive"};
    if (std::none_of(transport.begin(), transport.end(),
                     [&, &key = k](auto& t) { return qs::http::equalFold(t, key); }))
      kept.emplace_back(k, v);
  }
  std::sort(kept.begin(), kept.end());
  // Written in alphabetical order to match the sorted list.
  std::vector<std::pair<std::string, std::string>> want = {{"Cache-Control", "no-store"},
                                                           {"Content-Type", "text/x-odd"},
                                                           {"Referrer-Policy", "no-referrer"},
                                                           {"X-Content-Type-Options", "nosniff"},
                                                           {"X-Frame-Options", "DENY"}};
  EXPECT_EQ(kept, want);

  auto untyped = proxy->call({"GET", "/meshes/4"});
  EXPECT_EQ(untyped.body, "untyped");
  // A missing type must not be replaced by a guessed one; an absent header and an empty one are
  // both accepted here.
  EXPECT_EQ(untyped.header.get("Content-Type").value_or(""), "");
}

TEST_F(ScriptedTest, LargeEndlessAndCompressedBodiesAreCutAtTheCap) {
  const std::string big(2000000, 'x');
  // The repeated text is 10 * 200000 = 2000000 bytes, above the cap of 1816384. Mesh 3 sends the
  // same text compressed, so a cap on received bytes would let it through whole. Mesh 5 is exactly
  // as long as the cap.
  plan({{"GET /api/meshes/1",
         {{"status", 206},
          {"headers", json::array({json::array({"Content-Type", "application/x-big"})})},
          {"repeat", {"0123456789", 200000}}}},
        {"GET /api/meshes/2", {{"status", 200}, {"endless", true}}},
        {"GET /api/meshes/3", {{"status", 200}, {"gzip", true}, {"repeat", {"0123456789", 200000}}}},
        {"GET /api/meshes/4",
         {{"status", 200},
          {"gzip", true},
          {"body", "{\"small\":true}"},
          {"headers", json::array({json::array({"Content-Type", "application/json"})})}}},
        {"GET /api/meshes/5", {{"status", 200}, {"repeat", {"y", kRelayCap}}}}});
  auto r = proxy->call({"GET", "/meshes/1"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header.get("Content-Type"), "application/x-big");
  ASSERT_EQ(r.body.size(), kRelayCap);
  EXPECT_TRUE(r.transferOk);  // cut at the cap, the page's answer is still complete
  std::string expect;
  while (expect.size() < kRelayCap) expect += "0123456789";
  // Compared inside EXPECT_TRUE, so a failure does not print nearly two megabytes of text. The
  // loop overshoots to 1816390 bytes, and substr trims the last 6.
  EXPECT_TRUE(r.body == expect.substr(0, kRelayCap));

  // This answer has no end of its own, so the call returns only because the proxy stops reading at
  // the cap.
  EXPECT_EQ(proxy->call({"GET", "/meshes/2"}).body.size(), kRelayCap);
  r = proxy->call({"GET", "/meshes/3"});
  EXPECT_EQ(r.body.size(), kRelayCap);  // counted in decoded bytes
  EXPECT_TRUE(r.body == expect.substr(0, kRelayCap));
  r = proxy->call({"GET", "/meshes/4"});
  EXPECT_EQ(r.body, "{\"small\":true}");
  // The body is relayed unpacked. A leftover encoding header would make the page try to unpack it
  // again.
  EXPECT_FALSE(r.header.has("Content-Encoding"));
  EXPECT_EQ(proxy->call({"GET", "/meshes/5"}).body.size(), kRelayCap);

  // The connection of a cut answer is not reused; later calls still work.
  plan({{"GET /api/meshes/6", jsonAnswer(200, "{}")}});
  EXPECT_EQ(proxy->call({"GET", "/meshes/6"}).body, "{}");
}

// Each limit is tested at its last allowed size and one byte above: 1024 and 1025 for a login,
// 1800000 and 1800001 for an upload. The bodies are just spaces, which shows that the proxy counts
// the bytes but does not parse them. Too much breaks off the exchange, and the page sees the same
// 502 as for an unreachable site.
TEST_F(ScriptedTest, RequestBodiesAreCappedPerRoute) {
  signIn();
  plan({{"POST /api/login", okLogin(kCookieA)}, {"PUT /api/games/" + kGameA, jsonAnswer(200, "{}")}});
  struct Case {
    Call call;
    int status;
    bool complete;
  } cases[] = {
      {jsonCall("POST", "/login", std::string(1024, ' ')), 200, true},
      {jsonCall("POST", "/login", std::string(1025, ' ')), 502, false},
      {jsonCall("PUT", "/games/" + kGameA, std::string(1800000, ' ')), 200, true},
      {jsonCall("PUT", "/games/" + kGameA, std::string(1800001, ' ')), 502, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.call.target + " " + std::to_string(c.call.body->size()));
    auto mark = up->lineCount();
    auto r = proxy->call(c.call);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 502) EXPECT_EQ(r.body, "Couldn't reach the Quarro server. Check that the site is running.\n");
    // The upstream never gets a complete oversized body.
    auto e = up->waitEvent(
        mark, [](const json& e) { return e.value("event", "") == "request"; }, c.complete ? 10s : 2s);
    // An allowed body must arrive, so the wait is up to 10 s. An oversized one may leave no
    // request event at all, so 2 s are enough and a missing event is accepted.
    if (c.complete) {
      ASSERT_TRUE(e);
      EXPECT_EQ((*e)["bodyLength"], c.call.body->size());
    } else if (e) {
      // If the upstream did log the request, it must have seen it end early, with fewer bytes than
      // the page offered.
      EXPECT_FALSE((*e)["complete"]);
      EXPECT_LT((*e)["bodyLength"].get<std::size_t>(), c.call.body->size());
    }
  }
  EXPECT_EQ(cookieSent(), "__Host-quarro=" + kCookieA);  // a failed exchange keeps the session
}

// The studio server's parser refuses such header bytes before they reach the proxy, so the
// proxy's own refusal is checked directly.
TEST_F(ScriptedTest, AccountHeaderWithLineBreaksIsNeverSent) {
  DirectProxy direct(up->origin(), up->ca());
  signIn(direct);
  plan({{"GET /api/games", jsonAnswer(200, "{}")}, {"POST /api/logout", jsonAnswer(200, "{}")}});
  // The values cover a full line break, a lone line feed, a lone carriage return, a zero byte and
  // another control character. The explicit length 5 keeps the zero byte, since a plain C string
  // would end there and leave a harmless "ada".
  for (std::string bad : {std::string("ada\r\nX-Evil: 1"), std::string("ada\nX: 1"), std::string("ada\r"),
                          std::string("ada\0x", 5), std::string("a\x01")}) {
    auto mark = up->lineCount();
    auto r = direct.call({"GET", "/games", {{"X-Quarro-Account", bad}}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(up->requestsSince(mark), std::vector<std::string>{});
  }
  auto mark = up->lineCount();
  // A tab is the one control character allowed inside a header value, so this call has to go
  // through.
  auto r = direct.call({"GET", "/games", {{"X-Quarro-Account", "ada\tlovelace"}}});
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(up->requestsSince(mark, 1).size(), 1u);
  // A logout with a bad account still ends the sign-in, without an upstream request.
  mark = up->lineCount();
  // The account value cannot be sent, but the user asked to sign out, so the local sign-in ends
  // all the same.
  EXPECT_EQ(direct.call({"POST", "/logout", {{"X-Quarro-Account", "x\ny"}}}).status, 204);
  EXPECT_EQ(up->requestsSince(mark), std::vector<std::string>{});
  EXPECT_EQ(cookieSent(direct), "");
}

// Two ways to lose the site: after the head of the answer, when the status has already gone to the
// page and can no longer change, and before any answer, when a 502 is still possible. Neither ends
// the sign-in.
TEST_F(ScriptedTest, BrokenAnswersEndTheCall) {
  signIn();
  plan({{"GET /api/meshes/8",
         {{"status", 200},
          {"headers", json::array({json::array({"Content-Type", "application/json"})})},
          {"repeat", {"d", 300000}},
          {"dropAfter", 100000}}},
        {"GET /api/games/" + kGameA, {{"reset", true}}}});
  auto r = proxy->call({"GET", "/meshes/8"});
  EXPECT_EQ(r.status, 200);  // the head was relayed before the connection broke
  // An upper bound and not an exact size, because bytes still on the way when the connection
  // breaks may be lost.
  EXPECT_LE(r.body.size(), 100000u);
  EXPECT_FALSE(r.transferOk);  // and the page sees the answer broken, not complete
  r = proxy->call({"GET", "/games/" + kGameA});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "Couldn't reach the Quarro server. Check that the site is running.\n");
  EXPECT_EQ(cookieSent(), "__Host-quarro=" + kCookieA);
}

// Shutting down ends the session at the site too, so it does not outlive the studio. The second
// close must add no second logout.
TEST_F(ScriptedTest, ClosingWhileSignedInSignsOutOnce) {
  signIn();
  plan({{"POST /api/logout", jsonAnswer(200, "{}")}});
  auto mark = up->lineCount();
  proxy->close();
  proxy->close();
  auto reqs = up->eventsSince(mark, "request", 1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["url"], "/api/logout");
  EXPECT_EQ(rawHeader(reqs[0], "Cookie")[0], "__Host-quarro=" + kCookieA);
  // The account header comes from the page, and no page call is behind this logout.
  EXPECT_TRUE(rawHeader(reqs[0], "X-Quarro-Account").empty());
}

TEST_F(ScriptedTest, ClosingSignedOutSendsNothing) {
  auto mark = up->lineCount();
  proxy->close();
  EXPECT_EQ(up->requestsSince(mark), std::vector<std::string>{});
}

// The site accepts the logout but never answers it, and shutdown must not wait for the full
// time-out.
TEST_F(ScriptedTest, ClosingGivesUpOnAStalledSignOut) {
  signIn();
  plan({{"POST /api/logout", {{"stall", true}}}});
  auto t0 = std::chrono::steady_clock::now();
  proxy->close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // the 1.5 s deadline, not the 10 s time-out
}

// Calls that use the sign-in run one at a time, so that none works with a cookie that another is
// replacing. Mesh calls use no cookie and need not wait. The logout entry in the plan serves the
// studio's shutdown at the end, which still finds it signed in.
TEST_F(ScriptedTest, CallsHoldTheLockExceptMeshCalls) {
  signIn();
  plan({{"GET /api/games", {{"hold", true}, {"status", 200}, {"body", "{\"first\":1}"}}},
        {"GET /api/games/" + kGameA, jsonAnswer(200, "{\"second\":1}")},
        {"GET /api/meshes?q=", jsonAnswer(200, "{\"meshes\":[]}")},
        {"GET /api/meshes/9", jsonAnswer(200, "{}")},
        {"POST /api/logout", jsonAnswer(200, "{}")}});
  auto mark = up->lineCount();
  auto slow = std::async(std::launch::async, [&] { return proxy->call({"GET", "/games"}); });
  // Once the site has the request, the slow call is sure to hold the lock, so the calls started
  // next really compete with it.
  ASSERT_TRUE(up->waitRequest(mark, "GET", "/api/games"));

  // Mesh calls pass while the slow call holds the lock; the next Games call waits for it.
  auto second = std::async(std::launch::async, [&] { return proxy->call({"GET", "/games/" + kGameA}); });
  // The two statuses are added so that one future covers both calls: 200 + 200 = 400.
  auto meshes = std::async(std::launch::async, [&] {
    return proxy->call({"GET", "/meshes"}).status + proxy->call({"GET", "/meshes/9"}).status;
  });
  bool meshesPassed = meshes.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(meshesPassed) << "mesh calls waited behind the Games call";
  // If the mesh calls are stuck behind the lock, the held answer is released here. Otherwise the
  // get() below would block instead of reporting the failure.
  if (!meshesPassed) up->control({{"release", true}});
  EXPECT_EQ(meshes.get(), 400);
  // Still waiting after 300 ms, and the log below confirms that the second Games call has not
  // reached the site.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(up->requestsSince(mark, 3),
            (std::vector<std::string>{"GET /api/games", "GET /api/meshes?q=", "GET /api/meshes/9"}));

  up->control({{"release", true}});
  EXPECT_EQ(slow.get().body, "{\"first\":1}");
  EXPECT_EQ(second.get().body, "{\"second\":1}");
  auto seen = up->requestsSince(mark, 4);
  EXPECT_EQ(seen.back(), "GET /api/games/" + kGameA);  // only after the first had finished
}

// close() only tries the lock: while a login or a Games call holds it, shutdown returns at
// once and sends no sign-out. (Through the studio server, closing also cancels the call,
// so the lock is checked on the connection itself.)
TEST_F(ScriptedTest, ClosingWhileACallHoldsTheLockSendsNoSignOut) {
  // Both kinds of lock holder are tried while signed in, since a signed-out connection would send
  // no logout anyway.
  struct Case {
    std::string upstreamKey;
    Call call;
  } cases[] = {
      {"POST /api/login", jsonCall("POST", "/login", loginBody("ada", kAdaProof))},
      {"GET /api/games", {"GET", "/games"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.upstreamKey);
    DirectProxy direct(up->origin(), up->ca());
    signIn(direct);
    plan({{c.upstreamKey,
           {{"hold", true}, {"status", 200}, {"headers", json::array({setCookie(kCookieB)})}, {"body", "{}"}}},
          {"POST /api/logout", jsonAnswer(200, "{}")}});
    auto mark = up->lineCount();
    auto call = std::async(std::launch::async, [&] { return direct.call(c.call); });
    // The plan's key is the method and the path with one space between: "GET /api/games" splits
    // into "GET" and "/api/games".
    auto space = c.upstreamKey.find(' ');
    // Closing before the request has arrived could find the lock free and send a logout.
    ASSERT_TRUE(up->waitRequest(mark, c.upstreamKey.substr(0, space), c.upstreamKey.substr(space + 1)));
    auto t0 = std::chrono::steady_clock::now();
    direct.close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    up->control({{"release", true}});
    // The call in progress is not disturbed by close() and still gets its answer.
    EXPECT_EQ(call.get().status, 200);
    // Just the held call is in the log, although the plan had an answer ready for a logout.
    EXPECT_EQ(up->requestsSince(mark, 1), std::vector<std::string>{c.upstreamKey});
  }
}

// Covers a call that holds the lock and a mesh call that does not. In both, the page's lost
// connection has to reach the exchange with the site.
TEST_F(ScriptedTest, PageGoingAwayCancelsTheExchange) {
  signIn();
  plan({{"GET /api/games", {{"stall", true}}}, {"GET /api/meshes/3", {{"stall", true}}}});
  for (std::string target : {"/games", "/meshes/3"}) {
    SCOPED_TRACE(target);
    std::stop_source page;
    auto mark = up->lineCount();
    auto call = std::async(std::launch::async, [&] { return proxy->call({"GET", target}, page.get_token()); });
    // The stop is requested only after the site has the request, so it interrupts an exchange in
    // progress and not a connection still being opened.
    ASSERT_TRUE(up->waitEvent(mark, [](const json& e) { return e.value("event", "") == "request"; }));
    page.request_stop();
    EXPECT_FALSE(call.get().transferOk);
    // The upstream exchange ends with the page's connection, long before the time-out.
    auto closed = up->waitEvent(
        mark, [](const json& e) { return e.value("event", "") == "closed"; }, 3s);
    ASSERT_TRUE(closed);
    // Closed without a finished answer, so the studio dropped the exchange and the site did not
    // end it.
    EXPECT_FALSE((*closed)["finished"]);
  }
  // A cancelled call says nothing about the session, so the sign-in is kept.
  EXPECT_EQ(cookieSent(), "__Host-quarro=" + kCookieA);
}

// A mesh call waits for the site on the studio server's own event loop: no thread of the
// studio is busy with it meanwhile (only the test's own caller thread is).
TEST_F(ScriptedTest, AMeshCallWaitsWithoutAThreadOfItsOwn) {
  plan({{"GET /api/meshes/11", jsonAnswer(200, "{}")}});
  // A first call opens the upstream connection, so threads needed just for connecting do not
  // disturb the counts that follow.
  ASSERT_EQ(proxy->call({"GET", "/meshes/11"}).body, "{}");  // the upstream connection is open
  plan({{"GET /api/meshes/11", {{"hold", true}, {"status", 200}, {"body", "{\"held\":1}"}}}});
  // The studio runs inside the test process, so its threads are part of this count. Handler
  // threads kept for reuse are subtracted, because they exist whether or not a call is waiting.
  auto busy = [] { return threadCount() - static_cast<int>(qs::http::idleHandlerThreads()); };
  int before = busy();
  auto mark = up->lineCount();
  auto call = std::async(std::launch::async, [&] { return proxy->call({"GET", "/meshes/11"}); });
  ASSERT_TRUE(up->waitRequest(mark, "GET", "/api/meshes/11"));
  // Gives the thread that took in the call time to hand it over and become idle before the count.
  std::this_thread::sleep_for(100ms);
  // The one thread allowed on top is the one std::async started to make the call.
  EXPECT_LE(busy(), before + 1);
  up->control({{"release", true}});
  EXPECT_EQ(call.get().body, "{\"held\":1}");
}

TEST_F(ScriptedTest, SiteThatNeverAnswersCostsTheTimeOutAndNoThread) {
  plan({{"GET /api/meshes/10", {{"stall", true}}}});
  // Handler threads are kept for reuse: an idle one is not a thread that the call cost.
  auto busy = [] { return threadCount() - static_cast<int>(qs::http::idleHandlerThreads()); };
  int before = busy();
  auto t0 = std::chrono::steady_clock::now();
  // Made on the test's own thread, so unlike the test above no additional caller thread is allowed
  // for in the final count.
  auto r = proxy->call({"GET", "/meshes/10"});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 502);
  // The two bounds enclose the 10 s time-out: an earlier 502 would mean that the call failed for
  // another reason, and a much later one that the limit was not applied.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 15s);
  std::this_thread::sleep_for(200ms);  // a resolver thread may still be ending
  EXPECT_LE(busy(), before);
}

}  // namespace
}  // namespace qstest
