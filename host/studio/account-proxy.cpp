// The account proxy. The sign-in cookie lives only in `session`, guarded by `mu`; every
// call but the mesh calls holds `mu` for its whole upstream exchange, so account state
// changes are strictly ordered, while mesh calls never wait behind them.
// Through the studio server, mesh calls run on the page connection's own event loop where
// the HTTPS client can (Linux): no thread of their own, no hand-over between threads.
#include "account-proxy.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stop_token>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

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

// What a call does with `session`, besides holding `mu` or not.
enum class Session {
  Untouched,  // mesh calls: no lock, no cookie or account header; a 401 leaves the sign-in
  Needed,     // Games calls: signed out, 401 without asking the site; a 401 signs out
  Captured,   // the login: a 200 must bring a valid cookie, which signs in
  Asked,      // the session: signed out, {"username":null} without asking the site
  Ended,      // the logout: signs out whatever happens, answered 204
};

enum class Id { None, Game, Mesh };

// One row per route. `path` is the request path, exactly, or the part before the id when
// `id` is set; the upstream path is `upstream` + the id, and with `query` the escaped
// value of that query parameter after "?" + query + "=" (only when non-empty, unless
// `queryAlways`).
struct RouteRule {
  std::string_view method;
  std::string_view path;
  Id id;
  std::string_view upstream;
  std::string_view query;
  bool queryAlways;
  std::size_t bodyLimit;  // 0: no body
  bool locks;             // holds `mu` until the answer is written
  Session session;
};

// The fixed routes first, then the Game routes, then the mesh route.
constexpr RouteRule kRoutes[] = {
    {"GET", "/games", Id::None, "/api/games", "before", false, 0, true, Session::Needed},
    {"GET", "/meshes", Id::None, "/api/meshes", "q", true, 0, false, Session::Untouched},
    {"POST", "/login", Id::None, "/api/login", {}, false, kLoginLimit, true, Session::Captured},
    {"GET", "/session", Id::None, "/api/session", {}, false, 0, true, Session::Asked},
    {"POST", "/logout", Id::None, "/api/logout", {}, false, 0, true, Session::Ended},
    {"GET", "/games/", Id::Game, "/api/games/", {}, false, 0, true, Session::Needed},
    {"PUT", "/games/", Id::Game, "/api/games/", {}, false, kGameUploadLimit, true, Session::Needed},
    {"GET", "/meshes/", Id::Mesh, "/api/meshes/", {}, false, 0, false, Session::Untouched},
};

struct Route {
  const RouteRule* rule;
  std::string upstream;
};

std::optional<Route> route(const http::Request& r) {
  for (const RouteRule& rule : kRoutes) {
    if (r.method != rule.method) continue;
    std::string_view path = r.path;
    std::string upstream(rule.upstream);
    if (rule.id == Id::None) {
      if (path != rule.path) continue;
    } else {
      if (!path.starts_with(rule.path)) continue;
      std::string_view id = path.substr(rule.path.size());
      if (!(rule.id == Id::Game ? isGameId(id) : isMeshId(id))) continue;
      upstream += id;
    }
    if (!rule.query.empty()) {
      std::string value = http::queryValue(r.rawQuery, rule.query);
      if (rule.queryAlways || !value.empty())
        upstream += "?" + std::string(rule.query) + "=" + http::queryEscape(value);
    }
    return Route{&rule, std::move(upstream)};
  }
  return std::nullopt;
}

constexpr std::size_t kSendPiece = 16 * 1024;  // collected before a write to the page

// A mesh call on the page connection's I/O thread: the upstream exchange runs on the same
// event loop, and each decoded piece of the answer is written to the page before the next
// is read, through the relay cap.
class MeshCall final : public ExchangeEvents, public std::enable_shared_from_this<MeshCall> {
 public:
  explicit MeshCall(std::shared_ptr<http::AsyncResponse> w) : w_(std::move(w)) {}

  void start(HttpsClient& client, const ClientRequest& req) {
    auto self = shared_from_this();
    ex_ = client.start(w_->ioContext(), req, self);
    if (!ex_) return unreachable();
    // The page going away (or the server closing) ends the exchange; the stop comes on
    // this thread, but possibly in the middle of the server's own work, so it is posted.
    stop_.emplace(w_->request().context, Stop{weak_from_this(), &w_->ioContext()});
  }

  void onHead(int status, const http::Headers& header) override {
    if (ended_) return;
    headSeen_ = true;
    if (status >= 300 && status <= 399) {
      http::errorReply(*w_, 502, "Quarro returned an unexpected redirect.");
      return finish();
    }
    // The first Content-Type, taken where it lies (an empty value when there is none).
    std::string_view type;
    for (const auto& [name, value] : header.all())
      if (http::equalFold(name, "Content-Type")) {
        type = value;
        break;
      }
    w_->header().set("Content-Type", type);
    w_->writeHeader(status);
  }

  void onBody(std::string_view data) override {
    if (ended_) return;
    std::size_t k = std::min(data.size(), left_);
    if (w_->write(data.substr(0, k))) return finish();  // a status without a body: the answer ends
    left_ -= k;
    if (left_ == 0) return finish();  // the rest is dropped
    // Small answers go out whole, in one write with their length, when they end.
    unsent_ += k;
    if (unsent_ < kSendPiece) return ex_->resume();
    unsent_ = 0;
    w_->send([self = shared_from_this()](Error err) {
      if (self->ended_) return;
      if (err) return self->broken();
      self->ex_->resume();
    });
  }

  void onEnd(Error err) override {
    if (ended_) return;
    if (!headSeen_) return unreachable();
    if (err) return broken();
    ended_ = true;
    w_->end();
    release();
  }

 private:
  struct Stop {
    std::weak_ptr<MeshCall> call;
    boost::asio::io_context* io;
    void operator()() const {
      boost::asio::post(*io, [call = call] {
        if (auto c = call.lock()) c->broken();
      });
    }
  };

  void unreachable() {
    if (ended_) return;
    http::errorReply(*w_, 502, kUnreachable);
    finish();
  }

  // A complete answer, whatever the exchange still had.
  void finish() {
    if (ended_) return;
    ended_ = true;
    if (ex_) ex_->cancel();
    w_->end();
    release();
  }

  // An answer cut short: the page never sees it as complete.
  void broken() {
    if (ended_) return;
    ended_ = true;
    if (ex_) ex_->cancel();
    w_->abort();
    release();
  }

  void release() {
    stop_.reset();
    ex_.reset();
  }

  std::shared_ptr<http::AsyncResponse> w_;
  std::shared_ptr<AsyncExchange> ex_;
  std::optional<std::stop_callback<Stop>> stop_;
  std::size_t left_ = kRelayLimit;
  std::size_t unsent_ = 0;
  bool headSeen_ = false;
  bool ended_ = false;
};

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
    const RouteRule& rule = *rt->rule;
    const Session kind = rule.session;

    std::optional<CappedReader> body;
    if (rule.bodyLimit) {
      auto type = r.header.get("Content-Type");
      if (!type || !type->starts_with("application/json")) return http::errorReply(w, 400, "Expected JSON.");
      body.emplace(*r.body, rule.bodyLimit);
    }

    std::unique_lock<std::mutex> lock(mu, std::defer_lock);
    if (rule.locks) lock.lock();  // held until the answer is written, on every way out
    // Declared after the lock, so the answer is sent completely before the lock goes. A
    // mesh call holds no lock: its last piece is left to the server, sent after return.
    struct SendBeforeUnlock {
      http::ResponseWriter& w;
      bool locked;
      ~SendBeforeUnlock() {
        if (locked) w.finish();
      }
    } sendBeforeUnlock{w, lock.owns_lock()};

    if (kind == Session::Needed && session.empty())
      return http::errorReply(w, 401, "Log in to access your saved build.");
    if (kind == Session::Asked && session.empty()) {
      w.header().set("Content-Type", "application/json");
      w.header().set("Content-Length", "17");
      w.writeHeader(200);
      w.write(R"({"username":null})");
      return;
    }

    auto resp = send(r.context, r.method, rt->upstream, body ? &*body : nullptr,
                     r.header.get(kAccountHeader).value_or(""), std::nullopt);
    if (resp.err) {
      if (kind == Session::Ended) {
        session.clear();
        w.writeHeader(204);
        return;
      }
      return http::errorReply(w, 502, kUnreachable);
    }
    std::unique_ptr<ClientResponse> up = std::move(resp.value);  // closed on every way out

    if (kind == Session::Captured && up->status == 200) {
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
    if (kind == Session::Ended || (kind != Session::Untouched && kind != Session::Captured && up->status == 401))
      session.clear();

    if (kind == Session::Ended) {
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

http::AsyncHandler AccountConnection::asyncRoute(const http::Request& r) {
  if (!impl_->client || !impl_->client->canStart()) return nullptr;
  auto rt = route(r);
  if (!rt || rt->rule->locks || rt->rule->bodyLimit || rt->rule->session != Session::Untouched) return nullptr;
  return [impl = impl_.get(), upstream = std::move(rt->upstream)](std::shared_ptr<http::AsyncResponse> w) {
    ClientRequest req;
    req.method = w->request().method;
    req.url = impl->siteOrigin + upstream;
    req.header.set("Origin", impl->siteOrigin);  // mesh calls carry no cookie and no account
    auto call = std::make_shared<MeshCall>(std::move(w));
    call->start(*impl->client, req);
  };
}

}  // namespace qs
