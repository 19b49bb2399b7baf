// The account proxy. The sign-in cookie lives only in `session`, guarded by `mu`; every
// call but the mesh calls holds `mu` for its whole upstream exchange, so account state
// changes are strictly ordered, while mesh calls never wait behind them.
#include "account-proxy.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "stage-profile.h"
#include "text.h"

namespace qs {
namespace {

constexpr std::string_view kCookieName = "__Host-quarro";
constexpr std::string_view kAccountHeader = "X-Quarro-Account";
constexpr std::size_t kLoginLimit = 1024;
constexpr std::size_t kGameUploadLimit = 1800000;
constexpr std::size_t kRelayLimit = 1816384;
constexpr auto kSignOutDeadline = std::chrono::milliseconds(1500);

constexpr std::string_view kUnreachable = "Couldn't reach the Quarro server. Check that the site is running.";

bool isUrlSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// ^[A-Za-z0-9_-]{43}$
bool isSessionValue(std::string_view v) { return v.size() == 43 && std::all_of(v.begin(), v.end(), isUrlSafe); }

// ^[a-f0-9]{32}$
bool isGameId(std::string_view v) {
  return v.size() == 32 &&
         std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ^[1-9][0-9]{0,14}$
bool isMeshId(std::string_view v) {
  return !v.empty() && v.size() <= 15 && v[0] != '0' &&
         std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A header value that could end the line or smuggle another one is never sent: control
// characters other than horizontal tab are refused (CR, LF and NUL among them).
bool isSafeHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// The value of cookie `name` in one Set-Cookie field, or nullopt when the field sets another
// cookie. A value in double quotes is taken without them.
std::optional<std::string_view> setCookieValue(std::string_view field, std::string_view name) {
  std::string_view pair = field.substr(0, field.find(';'));
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  if (text::trim(pair.substr(0, eq)) != name) return std::nullopt;
  std::string_view value = text::trim(pair.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

// Passes at most `limit` bytes of a request body; one byte more fails the stream, which
// aborts the upstream exchange.
class CappedReader final : public http::BodyReader {
 public:
  CappedReader(http::BodyReader& in, std::size_t limit) : in_(in), limit_(limit) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    auto r = in_.read(buf, n);
    if (r.err) return r.err;
    total_ += r.value;
    if (total_ > limit_) return Error::make("request body too large");
    return r.value;
  }

 private:
  http::BodyReader& in_;
  std::size_t limit_;
  std::size_t total_ = 0;
};

enum class Kind { Mesh, Games, Login, Session, Logout };

struct Route {
  std::string upstream;
  std::size_t bodyLimit = 0;  // 0: no body
};

std::optional<Route> route(const http::Request& r) {
  const std::string key = r.method + " " + r.path;
  if (key == "GET /games") {
    std::string before = http::queryValue(r.rawQuery, "before");
    return Route{before.empty() ? "/api/games" : "/api/games?before=" + http::queryEscape(before)};
  }
  if (key == "GET /meshes") return Route{"/api/meshes?q=" + http::queryEscape(http::queryValue(r.rawQuery, "q"))};
  if (key == "POST /login") return Route{"/api/login", kLoginLimit};
  if (key == "GET /session") return Route{"/api/session"};
  if (key == "POST /logout") return Route{"/api/logout"};
  constexpr std::string_view games = "/games/", meshes = "/meshes/";
  if ((r.method == "GET" || r.method == "PUT") && r.path.starts_with(games)) {
    std::string_view id = std::string_view(r.path).substr(games.size());
    if (isGameId(id)) return Route{"/api/games/" + std::string(id), r.method == "PUT" ? kGameUploadLimit : 0};
  }
  if (r.method == "GET" && r.path.starts_with(meshes)) {
    std::string_view id = std::string_view(r.path).substr(meshes.size());
    if (isMeshId(id)) return Route{"/api/meshes/" + std::string(id)};
  }
  return std::nullopt;
}

Kind kindOf(std::string_view upstream) {
  if (upstream.starts_with("/api/meshes")) return Kind::Mesh;
  if (upstream.starts_with("/api/games")) return Kind::Games;
  if (upstream == "/api/login") return Kind::Login;
  if (upstream == "/api/session") return Kind::Session;
  return Kind::Logout;
}

}  // namespace

struct AccountConnection::Impl {
  std::string siteOrigin;
  std::unique_ptr<HttpsClient> client;
  std::mutex mu;
  std::string session;  // guarded by mu; never written anywhere

  // The caller holds mu: the cookie is read from `session`.
  Result<std::unique_ptr<ClientResponse>> send(std::stop_token context, const std::string& method,
                                               const std::string& path, http::BodyReader* body,
                                               const std::string& account,
                                               std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!client) return Error::make("no HTTPS client");
    stages::mark(stages::Send);
    ClientRequest req;
    req.method = method;
    req.url = siteOrigin + path;
    req.cancel = std::move(context);
    req.deadline = deadline;
    req.body = body;
    req.header.set("Origin", siteOrigin);
    if (body) req.header.set("Content-Type", "application/json");
    if (!path.starts_with("/api/meshes")) {
      if (!account.empty()) {
        if (!isSafeHeaderValue(account)) return Error::make("invalid account header value");
        req.header.set(kAccountHeader, account);
      }
      if (!session.empty()) req.header.set("Cookie", std::string(kCookieName) + "=" + session);
    }
    return client->send(req);
  }

  void serve(http::ResponseWriter& w, http::Request& r) {
    auto rt = route(r);
    if (!rt) return http::errorReply(w, 405, "Method not allowed.");
    const Kind kind = kindOf(rt->upstream);

    std::optional<CappedReader> body;
    if (rt->bodyLimit) {
      auto type = r.header.get("Content-Type");
      if (!type || !type->starts_with("application/json")) return http::errorReply(w, 400, "Expected JSON.");
      body.emplace(*r.body, rt->bodyLimit);
    }

    std::unique_lock<std::mutex> lock(mu, std::defer_lock);
    if (kind != Kind::Mesh) lock.lock();  // held until the answer is written, on every way out
    // Declared after the lock, so the answer is sent completely before the lock goes. A
    // mesh call holds no lock: its last piece is left to the server, sent after return.
    struct SendBeforeUnlock {
      http::ResponseWriter& w;
      bool locked;
      ~SendBeforeUnlock() {
        if (locked) w.finish();
      }
    } sendBeforeUnlock{w, lock.owns_lock()};

    if (kind == Kind::Games && session.empty()) return http::errorReply(w, 401, "Log in to access your saved build.");
    if (kind == Kind::Session && session.empty()) {
      w.header().set("Content-Type", "application/json");
      w.header().set("Content-Length", "17");
      w.writeHeader(200);
      w.write(R"({"username":null})");
      return;
    }

    auto resp = send(r.context, r.method, rt->upstream, body ? &*body : nullptr,
                     r.header.get(kAccountHeader).value_or(""), std::nullopt);
    if (resp.err) {
      if (kind == Kind::Logout) {
        session.clear();
        w.writeHeader(204);
        return;
      }
      return http::errorReply(w, 502, kUnreachable);
    }
    std::unique_ptr<ClientResponse> up = std::move(resp.value);  // closed on every way out

    if (kind == Kind::Login && up->status == 200) {
      std::optional<std::string> found;
      for (const auto& field : up->header.values("Set-Cookie")) {
        auto v = setCookieValue(field, kCookieName);
        if (v && isSessionValue(*v)) {
          found = std::string(*v);
          break;
        }
      }
      if (!found) return http::errorReply(w, 502, "Quarro did not return a sign-in session.");
      session = *found;
    }
    if (kind == Kind::Logout || (kind != Kind::Mesh && kind != Kind::Login && up->status == 401)) session.clear();

    if (kind == Kind::Logout) {
      w.writeHeader(204);
      return;
    }
    if (up->status >= 300 && up->status <= 399)
      return http::errorReply(w, 502, "Quarro returned an unexpected redirect.");

    w.header().set("Content-Type", up->header.get("Content-Type").value_or(""));
    w.writeHeader(up->status);
    relay(w, up->body());
    stages::mark(stages::Relayed);
  }

  // Copies the upstream body while it arrives, at most kRelayLimit bytes. An upstream that
  // breaks off mid-body breaks the page's answer too, so a cut body never looks complete.
  static void relay(http::ResponseWriter& w, http::BodyReader& in) {
    char buf[16384];
    std::size_t left = kRelayLimit;
    while (left > 0) {
      auto r = in.read(buf, std::min(sizeof buf, left));
      if (r.err) return w.abort();
      if (r.value == 0) return;
      if (w.write(std::string_view(buf, r.value))) return;
      left -= r.value;
    }
  }

  void close() {
    std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
    if (!lock.owns_lock()) return;  // a call is in progress: shutdown never waits for it
    if (!session.empty()) {
      auto resp = send({}, "POST", "/api/logout", nullptr, "", std::chrono::steady_clock::now() + kSignOutDeadline);
      resp.value.reset();  // unread
    }
    session.clear();
    if (client) client->closeIdleConnections();
  }
};

AccountConnection::AccountConnection(std::string siteOrigin, std::unique_ptr<HttpsClient> client)
    : impl_(std::make_unique<Impl>()) {
  impl_->siteOrigin = std::move(siteOrigin);
  impl_->client = std::move(client);
}

AccountConnection::~AccountConnection() = default;

void AccountConnection::serve(http::ResponseWriter& w, http::Request& r) { impl_->serve(w, r); }

Result<std::unique_ptr<ClientResponse>> AccountConnection::request(std::stop_token context, const std::string& method,
                                                                   const std::string& path, http::BodyReader* body,
                                                                   const std::string& account) {
  // Only the sending reads `session`; the answer's body is read after the lock is gone.
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->send(std::move(context), method, path, body, account, std::nullopt);
}

void AccountConnection::close() { impl_->close(); }

}  // namespace qs
