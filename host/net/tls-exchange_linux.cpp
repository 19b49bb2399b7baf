// See tls-exchange_linux.h. One Pool per io_context holds the TLS contexts, the idle
// connections, the addresses looked up and the exchanges under way, whose time-outs one
// coarse timer checks (no timer is set per exchange). A connection's socket is waited for
// only to read, except while it connects or a write would block; it is then registered
// afresh, as a registration once waited for to write reports every change of the send
// buffer from then on.
#include <utility>  // before Boost.Asio (std::exchange in asio/awaitable.hpp, GCC 12)
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include "tls-exchange_linux.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "content-decoding.h"

namespace qs::tls {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadPiece = 16 * 1024;           // one read from the socket
constexpr std::size_t kMaxHeadBytes = 256 * 1024;       // an endless response head is cut here
constexpr std::size_t kMaxIdle = 16;                    // idle connections kept per io_context
constexpr auto kTick = std::chrono::milliseconds(200);  // the time-outs' resolution
constexpr auto kAddressLife = std::chrono::seconds(60);

struct Target {
  std::string host;  // without brackets
  std::string port;
  std::string path;
  std::string authority;  // as the Host field
  bool literal = false;   // an IP address, not a name
};

std::optional<Target> parseUrl(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  std::size_t slash = url.find('/');
  std::string_view auth = url.substr(0, slash);
  Target t;
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  t.authority = std::string(auth);
  if (auth.empty() || auth.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = auth, port = "443";
  if (auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(1, close - 1);
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return std::nullopt;
      port = auth.substr(close + 2);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  t.host = std::string(host);
  t.port = std::string(port);
  unsigned char buf[sizeof(in6_addr)];
  t.literal = inet_pton(AF_INET, t.host.c_str(), buf) == 1 || inet_pton(AF_INET6, t.host.c_str(), buf) == 1;
  return t;
}

bool safeFieldText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Before an SSL call whose outcome SSL_get_error reads: the thread's error queue must be
// empty. Looking costs far less than clearing its every slot, and it is nearly always empty.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

using Addresses = std::vector<std::vector<char>>;  // sockaddr bytes

// Beast's response framing, with the head's fields going straight into the Headers that the
// events get (no field storage of Beast's own to copy them from) and the body's bytes into
// the buffer given before each put().
class ResponseParser final : public bhttp::basic_parser<false> {
 public:
  using error_code = boost::system::error_code;
  int status = 0;
  http::Headers fields;
  char* out = nullptr;
  std::size_t room = 0;

 private:
  void on_request_impl(bhttp::verb, std::string_view, std::string_view, int, error_code&) override {}
  void on_response_impl(int code, std::string_view, int, error_code&) override { status = code; }
  void on_field_impl(bhttp::field, std::string_view name, std::string_view value, error_code& ec) override {
    // As Beast's own field storage: a name or value of 64 KiB or more is malformed.
    if (name.size() + 2 > 0xffff || value.size() + 2 > 0xffff) {
      ec = bhttp::error::bad_field;
      return;
    }
    fields.add(name, value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(std::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, std::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, std::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(std::string_view body, error_code& ec) {
    if (room == 0) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    std::size_t n = std::min(room, body.size());
    std::memcpy(out, body.data(), n);
    out += n;
    room -= n;
    return n;
  }
};

class Exchange;
class Pool;

// Where a connection's new TLS sessions go.
struct SessionOwner {
  Pool* pool = nullptr;
  std::string key;
};

// An upstream connection: its socket, its TLS state and the buffers of its exchanges.
struct Conn {
  explicit Conn(asio::io_context& io) : d(io) {}
  ~Conn() {
    if (ssl) SSL_free(ssl);
    boost::system::error_code ignored;
    d.close(ignored);
  }
  asio::posix::stream_descriptor d;
  SSL* ssl = nullptr;
  std::string key;
  SessionOwner owner;
  bool waitedToWrite = false;
  std::vector<char> in = std::vector<char>(kReadPiece);  // bytes read, not yet parsed
  std::size_t inPos = 0, inLen = 0;
  char raw[kDecodeBuffer];  // body bytes as framed, before the content decoding
  char out[kDecodeBuffer];  // decoded bytes handed to the events

  // Registers the socket again, for reading only.
  void reregister() {
    if (!waitedToWrite) return;
    boost::system::error_code ec;
    int fd = d.release();
    d.assign(fd, ec);
    waitedToWrite = false;
  }
};

// Name lookups run on threads of their own that nobody waits for; their answer comes back
// through this gate only while the pool lives.
struct LookupGate {
  std::mutex mu;
  asio::io_context* io = nullptr;
};

class Pool final : public asio::execution_context::service {
 public:
  using key_type = Pool;
  static inline asio::execution_context::id id;

  explicit Pool(asio::execution_context& ctx)
      : service(ctx), io_(static_cast<asio::io_context&>(ctx)), tick_(io_), gate_(std::make_shared<LookupGate>()) {
    gate_->io = &io_;
  }
  ~Pool() override { close(); }

  asio::io_context& io() { return io_; }

  // One TLS context per set of trusted roots for the whole process, made on first use
  // and kept (never destroyed: the contexts stay reachable until the process ends).
  static SSL_CTX* context(const std::string& caFile) {
    static std::mutex mu;
    static auto* contexts = new std::map<std::string, SSL_CTX*>;
    std::lock_guard lock(mu);
    auto it = contexts->find(caFile);
    if (it != contexts->end()) return it->second;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The system's roots from its hashed folder, read one issuer at a time as needed
    // (the bundle file of the same roots takes tens of milliseconds to read whole), as
    // libcurl's certificate folder; the given file is read besides them.
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    SSL_CTX_load_verify_dir(ctx, dir ? dir : X509_get_default_cert_dir());
    if (!caFile.empty()) SSL_CTX_load_verify_file(ctx, caFile.c_str());
    clearErrors();
    // The HTTP framing tells where an answer ends; a close without TLS's own notice is
    // an end of stream like any other.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_read_ahead(ctx, 1);  // one read from the socket takes what has arrived
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &Pool::onSession);
    contexts->emplace(caFile, ctx);
    return ctx;
  }

  // The session to resume on a new connection of `key`, if any.
  SSL_SESSION* session(const std::string& key) {
    auto it = sessions_.find(key);
    return it == sessions_.end() ? nullptr : it->second;
  }

  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key != key) continue;
      std::unique_ptr<Conn> c = std::move(*it);
      idle_.erase(std::next(it).base());
      return c;
    }
    return nullptr;
  }

  // An idle connection is not waited for (a wait would keep the io_context running): one
  // that the site closed meanwhile is found when it is used, and its request goes again.
  void keepIdle(std::unique_ptr<Conn> c) {
    if (closed_) return;
    if (idle_.size() >= kMaxIdle) idle_.erase(idle_.begin());
    idle_.push_back(std::move(c));
  }

  void closeIdle() { idle_.clear(); }

  // Cached addresses of `hostPort`, or none.
  const Addresses* addresses(const std::string& hostPort) {
    auto it = addresses_.find(hostPort);
    if (it == addresses_.end() || Clock::now() - it->second.second > kAddressLife) return nullptr;
    return &it->second.first;
  }
  void rememberAddresses(const std::string& hostPort, Addresses a) {
    addresses_[hostPort] = {std::move(a), Clock::now()};
  }
  void forgetAddresses(const std::string& hostPort) { addresses_.erase(hostPort); }
  std::shared_ptr<LookupGate> gate() { return gate_; }

  void add(Exchange* x);
  void remove(Exchange* x) { active_.erase(x); }

 private:
  void shutdown() override { close(); }
  void close();
  void arm();
  void onTick();

  static int onSession(SSL* ssl, SSL_SESSION* s);

  asio::io_context& io_;
  asio::steady_timer tick_;
  bool ticking_ = false;
  bool added_ = false;  // an exchange began since the last tick
  bool closed_ = false;
  std::shared_ptr<LookupGate> gate_;
  std::map<std::string, SSL_SESSION*> sessions_;
  std::vector<std::unique_ptr<Conn>> idle_;  // the last was used last
  std::map<std::string, std::pair<Addresses, Clock::time_point>> addresses_;
  std::set<Exchange*> active_;
};

int sessionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

class Exchange final : public AsyncExchange, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(Pool& pool, std::shared_ptr<ExchangeEvents> events) : pool_(&pool), events_(std::move(events)) {}
  ~Exchange() override {
    if (pool_) pool_->remove(this);
  }

  Clock::time_point deadline() const { return deadline_; }

  Error start(const ClientRequest& req, const ClientOptions& opts) {
    auto t = parseUrl(req.url);
    if (!t) return Error::make("unsupported URL");
    target_ = std::move(*t);
    ctx_ = Pool::context(opts.caFile);
    if (!ctx_) return Error::make(sslError("couldn't start an HTTPS exchange"));
    key_.reserve(target_.host.size() + target_.port.size() + opts.caFile.size() + 2);
    key_.append(target_.host).append(1, '\n').append(target_.port).append(1, '\n').append(opts.caFile);
    deadline_ = Clock::now() + opts.timeout;
    if (req.deadline && *req.deadline < deadline_) deadline_ = *req.deadline;
    if (deadline_ <= Clock::now()) return Error::make("the deadline has passed");

    // The request head in one piece, without a temporary per part.
    constexpr std::string_view fixed = "\r\nUser-Agent: QuarroStudio/1.0\r\nAccept: */*\r\nAccept-Encoding: gzip\r\n";
    std::size_t size = req.method.size() + target_.path.size() + target_.authority.size() + fixed.size() + 32;
    for (const auto& [k, v] : req.header.all()) size += k.size() + v.size() + 4;
    text_.reserve(size);
    text_.append(req.method).append(1, ' ').append(target_.path).append(" HTTP/1.1\r\nHost: ");
    text_.append(target_.authority).append(fixed);
    for (const auto& [k, v] : req.header.all()) {
      if (!safeFieldText(k) || !safeFieldText(v)) return Error::make("invalid header field");
      text_.append(k).append(": ").append(v).append("\r\n");
    }
    text_ += "\r\n";
    pool_->add(this);
    // The request goes out now; its events never come from inside this call.
    starting_ = true;
    begin();
    starting_ = false;
    return {};
  }

  void resume() override {
    if (!waiting_) return;
    waiting_ = false;
    pump();
  }

  void cancel() override {
    events_.reset();
    cancelled_ = true;
    done_ = true;
    dropConn();
    if (pool_) pool_->remove(this);
  }

  // The time-out, or the pool closing.
  void expire(std::string why) { fail(std::move(why)); }

  void orphan() {
    events_.reset();
    done_ = true;
    dropConn();
    pool_ = nullptr;
  }

 private:
  void begin() {
    if (done_) return;
    conn_ = pool_->takeIdle(key_);
    if (conn_) {
      reused_ = true;
      return send();
    }
    connect();
  }

  // ---- a new connection ----

  void connect() {
    reused_ = false;
    std::string hostPort = target_.host + '\n' + target_.port;
    if (const Addresses* a = pool_->addresses(hostPort)) return connectTo(*a, 0);
    auto gate = pool_->gate();
    std::weak_ptr<Exchange> weak = weak_from_this();
    std::string host = target_.host, port = target_.port;
    bool literal = target_.literal;
    // A lookup that hangs holds only its own thread, which ends when the lookup returns.
    std::thread([gate, weak, host, port, hostPort, literal] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = literal ? AI_NUMERICHOST : 0;  // every address tried in turn
      addrinfo* res = nullptr;
      int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
      Addresses found;
      for (addrinfo* p = rc == 0 ? res : nullptr; p; p = p->ai_next) {
        auto* b = reinterpret_cast<const char*>(p->ai_addr);
        found.emplace_back(b, b + p->ai_addrlen);
      }
      if (res) freeaddrinfo(res);
      std::lock_guard lock(gate->mu);
      if (!gate->io) return;
      asio::post(*gate->io, [weak, hostPort, found = std::move(found)]() mutable {
        auto self = weak.lock();
        if (!self || self->done_ || !self->pool_) return;
        if (found.empty()) return self->fail("HTTPS exchange failed: couldn't resolve the host name");
        self->pool_->rememberAddresses(hostPort, found);
        self->addresses_ = std::move(found);
        self->connectTo(self->addresses_, 0);
      });
    }).detach();
  }

  void connectTo(const Addresses& list, std::size_t i) {
    if (&list != &addresses_) addresses_ = list;
    if (i >= addresses_.size()) {
      pool_->forgetAddresses(target_.host + '\n' + target_.port);
      return fail("HTTPS exchange failed: couldn't connect to the server");
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(addresses_[i].data());
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return connectTo(addresses_, i + 1);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>(pool_->io());
    boost::system::error_code ec;
    c->d.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return connectTo(addresses_, i + 1);
    }
    c->key = key_;
    conn_ = std::move(c);
    if (::connect(fd, sa, static_cast<socklen_t>(addresses_[i].size())) == 0) return handshake();
    if (errno != EINPROGRESS) {
      conn_.reset();
      return connectTo(addresses_, i + 1);
    }
    wait(true, [this, i] {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(conn_->d.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err) {
        conn_.reset();
        return connectTo(addresses_, i + 1);
      }
      startTls();
    });
  }

  void startTls() {
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) return fail(sslError("HTTPS exchange failed"));
    conn_->ssl = ssl;
    SSL_set_fd(ssl, conn_->d.native_handle());
    SSL_set_connect_state(ssl);
    if (target_.literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, target_.host.c_str());
      SSL_set1_host(ssl, target_.host.c_str());
    }
    if (SSL_SESSION* s = pool_->session(key_)) SSL_set_session(ssl, s);
    conn_->owner = SessionOwner{pool_, key_};
    SSL_set_ex_data(ssl, sessionIndex(), &conn_->owner);
    handshake();
  }

  void handshake() {
    if (!conn_->ssl) return startTls();
    clearErrors();
    int rc = SSL_do_handshake(conn_->ssl);
    if (rc == 1) {
      conn_->reregister();
      return send();
    }
    int e = SSL_get_error(conn_->ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
      return wait(e == SSL_ERROR_WANT_WRITE, [this] { handshake(); });
    long verify = SSL_get_verify_result(conn_->ssl);
    if (verify != X509_V_OK)
      return fail(std::string("HTTPS exchange failed: the server's certificate is not trusted: ") +
                  X509_verify_cert_error_string(verify));
    fail(sslError("HTTPS exchange failed: TLS handshake"));
  }

  // ---- the exchange ----

  void send() {
    clearErrors();
    while (sent_ < text_.size()) {
      int rc = SSL_write(conn_->ssl, text_.data() + sent_, static_cast<int>(text_.size() - sent_));
      if (rc > 0) {
        sent_ += static_cast<std::size_t>(rc);
        continue;
      }
      int e = SSL_get_error(conn_->ssl, rc);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
        return wait(e == SSL_ERROR_WANT_WRITE, [this] { send(); });
      return broken("HTTPS exchange failed: couldn't send the request");
    }
    newParser();
    // The answer cannot be there yet: wait for it rather than read first.
    wait(false, [this] { pump(); });
  }

  void newParser() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Hands decoded bytes to the events while they are wanted, parsing and reading more as
  // needed; at the end of the answer reports the end.
  void pump() {
    if (inPump_ || done_) return;
    auto self = shared_from_this();  // the events may let the last other reference go
    inPump_ = true;
    while (!waiting_ && !done_ && events_) {
      if (decoder_) {
        auto got = decoder_->pull(conn_->out, sizeof conn_->out);
        if (got.err) {
          fail("HTTPS exchange failed: " + got.err.message());
          break;
        }
        if (got.value > 0) {
          waiting_ = true;
          auto ev = events_;
          ev->onBody(std::string_view(conn_->out, got.value));
          continue;
        }
      }
      if (parser_->is_done()) {
        complete();
        break;
      }
      if (!needRead_ && conn_->inPos < conn_->inLen) {
        parse();
        continue;
      }
      if (!readSome()) break;
    }
    inPump_ = false;
  }

  // The parser's put(); anything it throws is a malformed answer.
  std::size_t put(boost::system::error_code& ec) {
    Conn& c = *conn_;
    try {
      return parser_->put(asio::buffer(c.in.data() + c.inPos, c.inLen - c.inPos), ec);
    } catch (const std::exception&) {
      ec = bhttp::error::bad_field;
      return 0;
    }
  }

  void parse() {
    Conn& c = *conn_;
    boost::system::error_code ec;
    if (!parser_->is_header_done()) {
      std::size_t used = put(ec);
      c.inPos += used;
      if (ec == bhttp::error::need_more) return moreRoom();
      if (ec == bhttp::error::header_limit) return fail("HTTPS exchange failed: response head too large");
      if (ec) return fail("HTTPS exchange failed: malformed response head");
      if (!parser_->is_header_done()) return;
      answered_ = true;
      int status = parser_->status;
      if (status >= 100 && status < 200) return newParser();  // an interim answer: the real one follows
      return head(status);
    }
    parser_->out = c.raw;
    parser_->room = sizeof c.raw;
    std::size_t used = put(ec);
    c.inPos += used;
    std::size_t made = sizeof c.raw - parser_->room;
    if (made > 0) decoder_->feed(std::string_view(c.raw, made));
    if (ec == bhttp::error::need_more && c.inPos < c.inLen) return moreRoom();  // a framing line in pieces
    if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
    if (ec) return fail("HTTPS exchange failed: malformed response body");
    if (c.inPos == c.inLen) c.inPos = c.inLen = 0;
  }

  // The head is not complete in the bytes held: make room to read the rest after them.
  void moreRoom() {
    Conn& c = *conn_;
    if (c.inPos > 0) {
      std::memmove(c.in.data(), c.in.data() + c.inPos, c.inLen - c.inPos);
      c.inLen -= c.inPos;
      c.inPos = 0;
    }
    if (c.in.size() - c.inLen < kReadPiece) {
      if (c.in.size() >= kMaxHeadBytes + kReadPiece) return fail("HTTPS exchange failed: response head too large");
      c.in.resize(std::min(c.in.size() * 2, kMaxHeadBytes + kReadPiece));
    }
    needRead_ = true;
  }

  void head(int status) {
    http::Headers& h = parser_->fields;
    auto d = ContentDecoder::make(h.values("Content-Encoding"));
    if (d.err) return fail("HTTPS exchange failed: " + d.err.message());
    if (!d.value->passthrough()) {
      h.del("Content-Encoding");
      h.del("Content-Length");
    }
    decoder_ = std::move(d.value);
    if (auto ev = events_) ev->onHead(status, h);
  }

  // Reads what has arrived; false when it waits for more (or failed).
  bool readSome() {
    Conn& c = *conn_;
    if (c.inPos == c.inLen) c.inPos = c.inLen = 0;
    needRead_ = false;
    if (c.inLen == c.in.size()) {
      moreRoom();
      if (done_) return false;
      needRead_ = false;
    }
    clearErrors();
    int rc = SSL_read(c.ssl, c.in.data() + c.inLen, static_cast<int>(std::min(c.in.size() - c.inLen, kReadPiece)));
    if (rc > 0) {
      c.inLen += static_cast<std::size_t>(rc);
      return true;
    }
    int e = SSL_get_error(c.ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      wait(e == SSL_ERROR_WANT_WRITE, [this] { pump(); });
      return false;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return endOfStream();
    broken(sslError("HTTPS exchange failed: the connection broke"));
    return false;
  }

  // True when the answer goes on (a body that ends with the connection).
  bool endOfStream() {
    if (!parser_->is_header_done()) {
      broken("HTTPS exchange failed: the connection closed before an answer");
      return false;
    }
    closeAfter_ = true;
    boost::system::error_code ec;
    parser_->put_eof(ec);
    if (ec) fail("HTTPS exchange failed: the answer was cut short");
    return !done_;
  }

  // A failure before any answer on a connection that was kept: the site closed it while it
  // was idle, so the request goes once more on a new connection.
  void broken(std::string why) {
    if (reused_ && !answered_ && !done_) {
      dropConn();
      sent_ = 0;
      parser_.reset();
      return connect();
    }
    fail(std::move(why));
  }

  void complete() {
    if (Error cut = decoder_ ? decoder_->finish() : Error{}) return fail("HTTPS exchange failed: " + cut.message());
    done_ = true;
    bool reusable =
        !closeAfter_ && parser_->keep_alive() && conn_->inPos == conn_->inLen && SSL_has_pending(conn_->ssl) == 0;
    if (reusable) {
      conn_->inPos = conn_->inLen = 0;
      pool_->keepIdle(std::move(conn_));
    }
    dropConn();
    if (pool_) pool_->remove(this);
    auto ev = std::move(events_);
    if (ev) ev->onEnd({});
  }

  void fail(std::string why) {
    if (done_) return;
    done_ = true;
    dropConn();
    if (pool_) pool_->remove(this);
    auto ev = std::move(events_);
    if (!ev) return;
    if (starting_)
      return asio::post(pool_->io(), [ev, self = shared_from_this(), why = std::move(why)] {
        if (!self->cancelled_) ev->onEnd(Error::make(why));
      });
    ev->onEnd(Error::make(std::move(why)));
  }

  void dropConn() {
    waitPending_ = false;
    conn_.reset();  // closing the socket ends its pending wait
  }

  template <class F>
  void wait(bool toWrite, F next) {
    Conn& c = *conn_;
    if (toWrite) c.waitedToWrite = true;
    waitPending_ = true;
    c.d.async_wait(toWrite ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
                   [self = shared_from_this(), next = std::move(next)](const boost::system::error_code& ec) {
                     if (self->done_ || !self->waitPending_) return;
                     self->waitPending_ = false;
                     if (ec) return self->broken("HTTPS exchange failed: " + ec.message());
                     next();
                   });
  }

  Pool* pool_;
  std::shared_ptr<ExchangeEvents> events_;
  Target target_;
  SSL_CTX* ctx_ = nullptr;
  std::string key_;
  Clock::time_point deadline_;
  std::string text_;
  std::size_t sent_ = 0;
  Addresses addresses_;
  std::unique_ptr<Conn> conn_;
  std::optional<ResponseParser> parser_;
  std::unique_ptr<ContentDecoder> decoder_;
  bool reused_ = false;
  bool answered_ = false;  // a head (or an interim one) came on this connection
  bool closeAfter_ = false;
  bool needRead_ = false;
  bool waiting_ = false, done_ = false, inPump_ = false, waitPending_ = false;
  bool starting_ = false, cancelled_ = false;
};

int Pool::onSession(SSL* ssl, SSL_SESSION* s) {
  auto* owner = static_cast<SessionOwner*>(SSL_get_ex_data(ssl, sessionIndex()));
  if (!owner || !owner->pool) return 0;
  auto& slot = owner->pool->sessions_[owner->key];
  if (slot) SSL_SESSION_free(slot);
  slot = s;
  return 1;  // kept
}

void Pool::add(Exchange* x) {
  active_.insert(x);
  added_ = true;
  if (!ticking_) arm();
}

void Pool::arm() {
  ticking_ = true;
  tick_.expires_after(kTick);
  tick_.async_wait([this](const boost::system::error_code& ec) {
    ticking_ = false;
    if (!ec && !closed_) onTick();
  });
}

void Pool::onTick() {
  auto now = Clock::now();
  std::vector<std::shared_ptr<Exchange>> late;
  for (Exchange* x : active_)
    if (x->deadline() <= now) late.push_back(x->shared_from_this());
  for (auto& x : late) x->expire("HTTPS exchange failed: the time-out passed");
  // Kept going while calls come, so that a stream of short calls sets no timer each.
  if (!active_.empty() || added_) arm();
  added_ = false;
}

void Pool::close() {
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard lock(gate_->mu);
    gate_->io = nullptr;
  }
  while (!active_.empty()) {
    Exchange* x = *active_.begin();
    active_.erase(active_.begin());
    x->orphan();
  }
  tick_.cancel();
  idle_.clear();
  for (auto& [k, s] : sessions_) SSL_SESSION_free(s);
  sessions_.clear();
}

}  // namespace

bool serves(const ClientRequest& req) { return req.method == "GET" && !req.body && req.url.starts_with("https://"); }

std::shared_ptr<AsyncExchange> start(asio::io_context& io, const ClientRequest& req, const ClientOptions& options,
                                     std::shared_ptr<ExchangeEvents> events) {
  auto& pool = asio::use_service<Pool>(static_cast<asio::execution_context&>(io));
  auto x = std::make_shared<Exchange>(pool, std::move(events));
  if (x->start(req, options)) return nullptr;
  return x;
}

void closeIdle(asio::io_context& io) {
  if (asio::has_service<Pool>(io)) asio::use_service<Pool>(static_cast<asio::execution_context&>(io)).closeIdle();
}

}  // namespace qs::tls
