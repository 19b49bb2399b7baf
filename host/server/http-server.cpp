// The one Boost.Beast translation unit of the host: connections, time-outs, the bridge
// between blocking handlers and the asynchronous sockets. See http-server.h.
#include <utility>  // before Boost.Asio (std::exchange in asio/awaitable.hpp, GCC 12)
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include "http-server.h"
#include "request-parsing.h"
#include "stage-profile.h"
#include "system.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace qs::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Sockets bound to a concrete io_context executor (no type-erased executor per operation).
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;

namespace {

constexpr auto kNever = Clock::time_point::max();
constexpr std::size_t kHandlerBuffer = 4096;           // handler output is sent in pieces of this size
constexpr std::size_t kDrainLimit = 256 * 1024;        // unread request body skipped to keep a connection
constexpr std::size_t kRefusedDrainLimit = 16 * 1024;  // the same after an error answer
constexpr std::size_t kLingerLimit = 64 * 1024;        // bytes skipped while closing gently
// Chunked framing holds a chunk-size line (with its extensions) and the trailer section
// whole until they end: each is capped (and all extensions of one body together), or a
// client could make the server buffer without end.
constexpr std::size_t kChunkLineMax = 4096;
constexpr std::size_t kTrailerMax = 8192;
constexpr auto kLingerTime = std::chrono::milliseconds(500);  // after a close of our sending side
constexpr auto kSweepPeriod = std::chrono::milliseconds(200);

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

bool validFieldText(std::string_view s) {
  // One pass: fields are short, and three searches would cost three calls each.
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Removes every field but keeps the list's storage for the next request.
void clearFields(Headers& h) {
  while (!h.all().empty()) h.del(h.all().back().first);
}

void resetReply(Reply& r) {
  r.status = 200;
  clearFields(r.header);
  r.body.clear();
  r.staticBody = {};
  r.isStatic = false;
  r.wholeFile = false;
  r.async = nullptr;
}

// Whole compiled-in files of at least this size are sent from a platform SendSource
// (without copying them through the process) where the platform has one.
constexpr std::size_t kSendSourceMin = 32 * 1024;

// The SendSources of large files, made on first use and kept for the process's life
// (the files live as long). A failure is remembered as null.
std::shared_ptr<platform::SendSource> sendSourceFor(std::string_view bytes) {
  static std::mutex mu;
  static std::map<std::pair<const char*, std::size_t>, std::shared_ptr<platform::SendSource>> sources;
  std::lock_guard lock(mu);
  auto [it, fresh] = sources.try_emplace({bytes.data(), bytes.size()});
  if (fresh) it->second = platform::makeSendSource(bytes);
  return it->second;
}

void appendNumber(std::string& s, std::uint64_t n) {
  char buf[24];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  s.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

void appendHex(std::string& s, std::uint64_t n) {
  static const char* digits = "0123456789abcdef";
  char buf[20];
  char* p = buf + sizeof buf;
  do {
    *--p = digits[n & 15];
    n >>= 4;
  } while (n);
  s.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

// ASCII case-insensitive comparison with a lower-case `lower`.
bool isFold(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The fields that the server writes itself.
bool isHopField(std::string_view name) {
  switch (name.size()) {
    case 10:
      return isFold(name, "connection") || isFold(name, "keep-alive");
    case 14:
      return isFold(name, "content-length");
    case 17:
      return isFold(name, "transfer-encoding");
    default:
      return false;
  }
}

// Status line and header fields, without the final empty line.
void appendHead(std::string& out, int status, const Headers& h) {
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<std::uint64_t>(status));
  out += ' ';
  out += statusText(status);
  out += "\r\n";
  for (const auto& [k, v] : h.all()) {
    if (isHopField(k) || !validFieldText(k) || (!v.empty() && !validFieldText(v))) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
}

bool isParseError(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_buffer;
}

class Core;
class Connection;

// One I/O thread with its own io_context and the connections that live on it.
struct Worker {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  asio::steady_timer sweeper{ioc};
  std::list<std::weak_ptr<Connection>> conns;  // touched on this worker's thread only
  bool closing = false;                        // idem
  std::thread thread;
};

// Completion of one operation that a handler thread waits for.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  std::size_t n = 0;
  bool end = false;

  void finish(beast::error_code e, std::size_t bytes = 0, bool atEnd = false) {
    std::lock_guard lock(m);
    ec = e;
    n = bytes;
    end = atEnd;
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core() = default;

  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<Acceptor> acceptor;
  Router router;
  ServerOptions options;
  std::string address;
  std::atomic<std::size_t> mostBuffered{0};

  void noteBuffered(std::size_t n) {
    std::size_t seen = mostBuffered.load(std::memory_order_relaxed);
    while (n > seen && !mostBuffered.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }

  // Posts `f` to `w` unless the server has stopped; false when it was not posted. Once
  // `stopped` is set nothing more is posted, and what was posted before still runs.
  template <class F>
  bool post(Worker& w, F&& f) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    asio::post(w.ioc, std::forward<F>(f));
    return true;
  }

  void start();
  void close();

  // Takes a new connection into the count, closing the longest-idle one when the count
  // is at its cap; false when the new one must be closed instead. Any thread.
  bool admit(const std::shared_ptr<Connection>& c);

  // Handler threads: close() waits for every one that has started to end.
  void handlerStarted();
  void handlerEnded();

 private:
  void accept(std::size_t next);
  void sweep(Worker& w);
  void waitForHandlers();

  std::mutex mu_;
  bool stopped_ = false;
  bool started_ = false;
  bool closed_ = false;

  std::mutex handlersMu_;
  std::condition_variable handlersDone_;
  int handlers_ = 0;

  // Every connection taken so far that may still be open (expired ones are dropped as
  // the list is walked). A Connection never locks registryMu_ itself, so one destroyed
  // while the list is walked does not wait for it.
  std::mutex registryMu_;
  std::list<std::weak_ptr<Connection>> registry_;
};

// The server whose handler runs on this thread, if any: a handler that closes its own
// server must not wait for itself.
thread_local const Core* handlerOf = nullptr;

// Threads for blocking handlers, kept for reuse: starting a thread per call costs more
// than a small proxied call itself. No upper bound, as a handler may block for a whole
// upstream exchange and must never wait behind others. The thread that became idle last
// takes the next call, so the others stay idle and end after kIdle.
class HandlerThreads {
 public:
  using Then = std::function<void()>;
  // A job answers what to run once its thread counts as idle again.
  using Job = std::function<Then()>;

  // Never destroyed: idle detached threads may still wait in it at exit.
  static HandlerThreads& shared() {
    static auto* threads = new HandlerThreads;
    return *threads;
  }

  std::size_t idle() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

  // Throws std::system_error, as std::thread does, when no thread could start.
  void run(Job job) {
    std::unique_lock lock(mu_);
    if (!idle_.empty()) {
      Slot* slot = idle_.back();
      idle_.pop_back();
      slot->job = std::move(job);
      slot->cv.notify_one();  // under mu_: an idle slot may time out and end once mu_ is free
      return;
    }
    lock.unlock();
    std::thread([this, job = std::move(job)]() mutable { loop(std::move(job)); }).detach();
  }

 private:
  static constexpr auto kIdle = std::chrono::seconds(20);

  struct Slot {
    std::condition_variable cv;
    Job job;
  };

  void loop(Job job) {
    Slot slot;
    for (;;) {
      Then then = job();
      job = nullptr;  // its captures go before the thread idles
      std::unique_lock lock(mu_);
      idle_.push_back(&slot);
      if (then) {
        lock.unlock();
        then();
        then = nullptr;
        lock.lock();
      }
      if (!slot.cv.wait_for(lock, kIdle, [&] { return slot.job != nullptr; })) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &slot));
        return;
      }
      job = std::move(slot.job);
      slot.job = nullptr;
    }
  }

  std::mutex mu_;
  std::vector<Slot*> idle_;  // the last became idle last
};

class HandlerWriter;
class HandlerBody;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Core> core, Worker& worker, Socket sock)
      : core_(std::move(core)), worker_(worker), sock_(std::move(sock)) {}

  Clock::time_point deadline() const { return std::min(readDeadline_, writeDeadline_); }
  Worker& worker() { return worker_; }

  // Since when the connection waits for a request (its first, or the next on a
  // keep-alive connection); kBusy while a request is under way. Read by Core::admit.
  static constexpr Clock::rep kBusy = std::numeric_limits<Clock::rep>::max();
  Clock::rep idleSince() const { return idleSince_.load(std::memory_order_relaxed); }
  std::atomic<bool> evicted{false};
  stages::Marks& marks() { return marks_; }

  void start() {
    beast::error_code ignored;
    sock_.set_option(tcp::no_delay(true), ignored);
    platform::keepFromChildren(static_cast<std::uintptr_t>(sock_.native_handle()));
    requestStart_ = Clock::now();
    markIdle(requestStart_);
    readDeadline_ = requestStart_ + core_->options.headerTimeout;
    readHeader();
  }

  // Closes the socket at once; pending operations end with errors. Worker thread only.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    // Cancel first: pending operations end now on every platform (closing a socket with a
    // blocked overlapped send does not always end that send under Wine).
    sock_.cancel(ignored);
    sock_.shutdown(Socket::shutdown_both, ignored);
    sock_.close(ignored);
    readDeadline_ = writeDeadline_ = kNever;
    stop_.request_stop();
  }

 private:
  friend class HandlerWriter;
  friend class HandlerBody;
  friend class AsyncCall;

  const ServerOptions& opts() const { return core_->options; }

  void markIdle(Clock::time_point since) {
    idleSince_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // ---- reading requests ----

  // Waits for the next request of a keep-alive connection.
  void waitNext() {
    markIdle(Clock::now());
    parser_.reset();
    if (buffer_.size() > 0) {
      requestStart_ = Clock::now();
      readDeadline_ = requestStart_ + opts().headerTimeout;
      readHeader();
      return;
    }
    readDeadline_ = Clock::now() + opts().readTimeout;  // idle
    sock_.async_read_some(buffer_.prepare(8192), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (self->closed_) return;
      if (ec || n == 0) return self->closeNow();
      self->buffer_.commit(n);
      self->requestStart_ = Clock::now();
      self->readDeadline_ = self->requestStart_ + self->opts().headerTimeout;
      self->readHeader();
    });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(opts().maxHeaderBytes));
    // No limit of the server's own (handlers cap what they read). Not boost::none: Beast
    // 1.74 compares a length with an empty optional as "over the limit".
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    framingBytes_ = 0;
    parser_->on_chunk_header(onChunkHeader_);
    // A head that has arrived whole is parsed here: the composed read would hand it over
    // only through a posted completion, which costs the event loop another turn.
    if (buffer_.size() > 0) {
      beast::error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec != bhttp::error::need_more) {
        core_->noteBuffered(buffer_.size() + used);
        return onHeader(ec);
      }
    }
    bhttp::async_read_header(sock_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->core_->noteBuffered(self->buffer_.size());
      self->onHeader(ec);
    });
  }

  // ---- reading request bodies ----

  // Like bhttp::async_read_some into the body buffer that the caller set, but a chunked
  // framing line or trailer section that outgrows its cap ends the read with
  // error::bad_chunk instead of being buffered until the read time-out.
  void readBody(std::function<void(beast::error_code)> done) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec != bhttp::error::need_more) return done(ec);
      if (framingOverCap()) {
        framingRefused_ = true;
        return done(bhttp::error::bad_chunk);
      }
    }
    std::size_t room = beast::read_size(buffer_, 65536);
    if (room == 0) return done(bhttp::error::buffer_overflow);
    sock_.async_read_some(buffer_.prepare(room), [self = shared_from_this(), done = std::move(done)](
                                                     beast::error_code ec, std::size_t n) mutable {
      if (ec == asio::error::eof) {
        // The end of the stream ends the body only where the framing allows it.
        ec = {};
        self->parser_->put_eof(ec);
        return done(ec);
      }
      if (ec) return done(ec);
      self->buffer_.commit(n);
      self->core_->noteBuffered(self->buffer_.size());
      self->readBody(std::move(done));
    });
  }

  // Called when the parser needs more bytes than the buffer holds: with chunked framing,
  // the buffer then holds one unfinished chunk-size line, or the last chunk's line and an
  // unfinished trailer section (after the end of the previous chunk's data).
  bool framingOverCap() const {
    if (!parser_->chunked()) return false;
    std::size_t lineCap = std::min(kChunkLineMax, opts().maxHeaderBytes);
    std::size_t trailerCap = std::min(kTrailerMax, opts().maxHeaderBytes);
    std::size_t pending = buffer_.size();
    if (pending > trailerCap) return true;
    if (pending <= lineCap) return false;
    auto data = static_cast<const char*>(buffer_.data().data());
    std::string_view text(data, pending);
    std::size_t from = text.substr(0, 2) == "\r\n" ? 2 : 0;
    std::size_t eol = text.find("\r\n", from);
    return eol == std::string_view::npos || eol - from > lineCap;
  }

  // All chunk extensions of one body together stay within the header cap.
  void chunkHeader(std::uint64_t, std::string_view extensions, beast::error_code& ec) {
    framingBytes_ += extensions.size();
    if (framingBytes_ > opts().maxHeaderBytes) {
      framingRefused_ = true;
      ec = bhttp::error::bad_chunk_extension;
    }
  }

  void onHeader(beast::error_code ec) {
    if (closed_) return;
    framingRefused_ = false;
    lastStatus_ = 0;
    if (ec) {
      if (ec == bhttp::error::header_limit) return replyError(431, "Request header fields too large.");
      if (isParseError(ec)) return replyError(400, "Bad request.");
      return closeNow();
    }
    idleSince_.store(kBusy, std::memory_order_relaxed);
    auto& msg = parser_->get();
    writeDeadline_ = Clock::now() + opts().writeTimeout;
    readDeadline_ = kNever;  // body reads set their own deadline
    keepAlive_ = msg.keep_alive();
    http10_ = msg.version() < 11;
    expectContinue_ = !http10_ && equalFold(msg[bhttp::field::expect], "100-continue");
    continueSent_ = false;
    responseStarted_ = false;

    // The request and reply records are reused from one request to the next.
    Request& req = req_;
    req.method.assign(msg.method_string());
    headRequest_ = req.method == "HEAD";
    auto target = parseTarget(msg.target());
    if (!target) return replyError(400, "Bad request.");
    if (msg.version() != 10 && msg.version() != 11) return replyError(505, "HTTP version not supported.");
    // A request body is framed by Content-Length or by chunked coding last, never both:
    // anything else could be read differently by another party.
    if (msg.count(bhttp::field::transfer_encoding) > 0 &&
        (!parser_->chunked() || msg.count(bhttp::field::content_length) > 0))
      return replyError(400, "Bad request.");
    req.path = std::move(target->path);
    req.rawQuery = std::move(target->rawQuery);
    req.body = nullptr;
    req.context = {};
    clearFields(req.header);
    resetReply(reply_);
    int hosts = 0;
    for (const auto& f : msg) {
      if (f.name() == bhttp::field::host) ++hosts;
      req.header.add(std::string_view(f.name_string().data(), f.name_string().size()),
                     std::string_view(f.value().data(), f.value().size()));
    }
    if (hosts > 1) return replyError(400, "Bad request.");
    req.authority = std::move(target->host);

    const bool profiling = stages::enabled();
    if (profiling) {
      marks_.clear();
      marks_.at[stages::Read] = requestStart_;
      marks_.at[stages::Parsed] = Clock::now();
    }
    Handler handler;
    try {
      handler = core_->router(req, reply_);
    } catch (const std::exception&) {
      handler = nullptr;
      resetReply(reply_);
      ReplyWriter w(reply_);
      errorReply(w, 500, "Internal server error.");
    }
    if (profiling) marks_.at[stages::Gated] = Clock::now();
    if (handler) return startHandler(std::move(handler), std::move(req));
    if (reply_.async) return startAsync(std::move(reply_.async), std::move(req));
    sendReply();
  }

  // ---- answers decided at once ----

  void replyError(int status, std::string_view message) {
    resetReply(reply_);
    ReplyWriter w(reply_);
    errorReply(w, status, message);
    keepAlive_ = false;
    headRequest_ = false;
    writeDeadline_ = Clock::now() + opts().writeTimeout;
    readDeadline_ = kNever;
    sendReply();
  }

  void sendReply() {
    lastStatus_ = reply_.status;
    std::string_view body = reply_.bodyView();
    bool withBody = bodyAllowed(reply_.status);
    if (!parser_ || !parser_->is_header_done()) keepAlive_ = false;
    // A body left unread after an unanswered "100-continue": the client may or may not
    // send it, so the connection cannot be reused.
    if (expectContinue_ && parser_ && parser_->is_header_done() && !parser_->is_done()) keepAlive_ = false;
    head_.clear();
    appendHead(head_, reply_.status, reply_.header);
    if (withBody) {
      head_ += "Content-Length: ";
      appendNumber(head_, body.size());
      head_ += "\r\n";
    }
    appendConnectionField();
    head_ += "\r\n";
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->closeNow();
      self->afterResponse();
    };
    if (withBody && !headRequest_ && reply_.isStatic && reply_.wholeFile && body.size() >= kSendSourceMin) {
      if (auto source = sendSourceFor(body)) {
        beast::error_code ec;
        if (!sock_.native_non_blocking()) sock_.native_non_blocking(true, ec);  // once per connection
        if (!ec) {
          source_ = std::move(source);
          headSent_ = 0;
          fileOffset_ = 0;
          fileLeft_ = body.size();
          return pumpSource();
        }
      }
    }
    if (withBody && !headRequest_ && !body.empty()) {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(body.data(), body.size())};
      asio::async_write(sock_, bufs, std::move(done));
    } else {
      asio::async_write(sock_, asio::buffer(head_), std::move(done));
    }
  }

  // Sends head_ and the body from source_ as the socket takes them.
  void pumpSource() {
    for (int round = 0; round < 8; ++round) {
      if (closed_) return;
      bool wouldBlock = false;
      std::string_view head = std::string_view(head_).substr(headSent_);
      auto sent =
          source_->send(static_cast<std::uintptr_t>(sock_.native_handle()), head, fileOffset_, fileLeft_, wouldBlock);
      if (sent.err) return closeNow();
      std::size_t taken = sent.value;
      std::size_t fromHead = std::min(taken, head.size());
      headSent_ += fromHead;
      taken -= fromHead;
      fileOffset_ += taken;
      fileLeft_ -= taken;
      if (headSent_ == head_.size() && fileLeft_ == 0) {
        source_.reset();
        return afterResponse();
      }
      if (wouldBlock) {
        sock_.async_wait(Socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
          if (self->closed_) return;
          if (ec) return self->closeNow();
          self->pumpSource();
        });
        return;
      }
    }
    // Let the worker's other connections have a turn.
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      if (!self->closed_) self->pumpSource();
    });
  }

  void appendConnectionField() {
    if (!keepAlive_)
      head_ += "Connection: close\r\n";
    else if (http10_)
      head_ += "Connection: keep-alive\r\n";
  }

  // After a complete response: the next request, or the end of the connection.
  void afterResponse() {
    writeDeadline_ = kNever;
    if (closed_) return;
    if (!keepAlive_ || stop_.stop_requested()) return lingerClose();
    if (parser_ && !parser_->is_done()) return drain(0);
    waitNext();
  }

  // Skips the unread rest of a request body so that the connection can serve the next
  // request: at most kDrainLimit bytes, and only a little after an error answer (a
  // refused request's body is not worth reading).
  void drain(std::size_t drained) {
    if (drained > (lastStatus_ >= 400 ? kRefusedDrainLimit : kDrainLimit)) return lingerClose();
    if (!scratch_) scratch_ = std::make_unique<char[]>(16384);
    auto& body = parser_->get().body();
    body.data = scratch_.get();
    body.size = 16384;
    body.more = true;
    readDeadline_ = requestStart_ + opts().readTimeout;
    readBody([self = shared_from_this(), drained](beast::error_code ec) {
      if (self->closed_) return;
      self->readDeadline_ = kNever;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return self->closeNow();
      std::size_t got = 16384 - self->parser_->get().body().size;
      if (self->parser_->is_done()) return self->waitNext();
      self->drain(drained + got);
    });
  }

  // Ends the connection gently: shut our sending side, skip what the client still sends
  // for a moment, then close. (Closing at once with unread input would reset the
  // connection and could destroy the response in flight.)
  void lingerClose() {
    if (closed_ || lingering_) return;
    lingering_ = true;
    lingered_ = 0;
    markIdle(Clock::time_point::min());  // ends soon anyway: the first to go at the cap
    beast::error_code ignored;
    sock_.shutdown(Socket::shutdown_send, ignored);
    if (!scratch_) scratch_ = std::make_unique<char[]>(16384);
    readDeadline_ = Clock::now() + kLingerTime;
    writeDeadline_ = kNever;
    lingerRead();
  }

  void lingerRead() {
    sock_.async_read_some(asio::buffer(scratch_.get(), 16384),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (self->closed_) return;
                            self->lingered_ += n;
                            if (ec || self->lingered_ > kLingerLimit) return self->closeNow();
                            self->lingerRead();
                          });
  }

  // Chunked framing over its caps while a handler reads the body: the server answers 400
  // itself unless the handler's answer has begun, and the connection ends.
  void refuseFraming() {
    stop_.request_stop();
    if (responseStarted_) return closeNow();
    responseStarted_ = true;
    replyError(400, "Bad request.");
  }

  // ---- blocking handlers ----

  void startHandler(Handler handler, Request req);
  void startAsync(AsyncHandler handler, Request req);
  void endAsync(bool closeAfter, std::string tail);
  void onHandlerDone(bool closeAfter, std::string tail);
  void afterHandler();

  // An asynchronous handler's call is watched only once it has lasted a sweep or two: most
  // end sooner, and a watch costs each call a read that finds nothing. Worker thread only.
 public:
  void sweepWatch() {
    if (!asyncUnwatched_ || watching_ || closed_ || !handlerRunning_) return;
    if (!asyncSwept_) {
      asyncSwept_ = true;
      return;
    }
    asyncUnwatched_ = false;
    startWatch();
  }

 private:
  // Watches, while a handler runs and the request body has been read, for the client
  // going away (end of stream or error): then the handler's context stops.
  void startWatch() {
    if (watching_ || closed_ || !handlerRunning_) return;
    watching_ = true;
    sock_.async_receive(asio::buffer(&peekByte_, 1), Socket::message_peek,
                        [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                          self->watching_ = false;
                          if (ec != asio::error::operation_aborted && (ec || n == 0) && self->handlerRunning_)
                            self->stop_.request_stop();
                          if (self->finishAfterWatch_) {
                            self->finishAfterWatch_ = false;
                            self->afterHandler();
                          }
                        });
  }

  std::shared_ptr<Core> core_;
  Worker& worker_;
  Socket sock_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  Request req_;
  Reply reply_;
  std::string head_;
  std::unique_ptr<char[]> scratch_;
  std::shared_ptr<platform::SendSource> source_;  // while a large file is sent from it
  std::size_t headSent_ = 0;
  std::uint64_t fileOffset_ = 0;
  std::size_t fileLeft_ = 0;

  Clock::time_point requestStart_{};
  Clock::time_point readDeadline_ = kNever;
  Clock::time_point writeDeadline_ = kNever;
  bool closed_ = false;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool headRequest_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool responseStarted_ = false;
  bool lingering_ = false;
  std::size_t lingered_ = 0;
  int lastStatus_ = 0;              // of the last answer decided at once
  std::uint64_t framingBytes_ = 0;  // chunk extensions of the current body
  bool framingRefused_ = false;     // its framing went over a cap
  std::function<void(std::uint64_t, std::string_view, beast::error_code&)> onChunkHeader_ =
      [this](std::uint64_t size, std::string_view ext, beast::error_code& ec) { chunkHeader(size, ext, ec); };

  std::stop_source stop_;
  bool handlerRunning_ = false;
  bool watching_ = false;
  bool asyncUnwatched_ = false;  // an asynchronous handler's call, not watched yet
  bool asyncSwept_ = false;      // a sweep has seen it
  bool finishAfterWatch_ = false;
  char peekByte_ = 0;
  stages::Marks marks_;  // of the request in progress, while profiling
  std::atomic<Clock::rep> idleSince_{kBusy};
  std::string tail_;  // a handler's last piece of answer, while it is written
};

// ---- the bridge for blocking handlers ----

// Runs `op(waiter)` on the connection's worker thread and waits until the operation calls
// waiter->finish. When the server has already stopped the op does not run and the result
// is an error.
template <class Op>
std::shared_ptr<Waiter> callOnWorker(Core& core, Worker& worker, Op op) {
  auto w = std::make_shared<Waiter>();
  if (!core.post(worker, [w, op = std::move(op)]() mutable { op(w); })) {
    w->finish(asio::error::shut_down);
    return w;
  }
  w->wait();
  return w;
}

Error ioError(std::string_view what, const beast::error_code& ec) {
  if (ec == asio::error::shut_down) return Error::make(std::string(what) + ": server closed");
  return Error::make(std::string(what) + ": " + ec.message());
}

class HandlerBody final : public BodyReader {
 public:
  explicit HandlerBody(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    if (end_) return std::size_t{0};
    for (;;) {
      auto c = c_;
      auto w = callOnWorker(*c->core_, c->worker_, [c, buf, n](std::shared_ptr<Waiter> w) {
        if (c->closed_) return w->finish(asio::error::not_connected);
        if (c->parser_->is_done()) return w->finish({}, 0, true);
        auto startRead = [c, w, buf, n] {
          auto& body = c->parser_->get().body();
          body.data = buf;
          body.size = n;
          body.more = true;
          c->readDeadline_ = c->requestStart_ + c->opts().readTimeout;
          c->readBody([c, w, n](beast::error_code ec) {
            std::size_t got = afterBodyRead(*c, ec, n);
            if (ec) return w->finish(ec, got);
            bool end = c->parser_->is_done();
            if (end) c->startWatch();
            w->finish({}, got, end);
          });
        };
        if (c->expectContinue_ && !c->continueSent_ && !c->responseStarted_) {
          c->continueSent_ = true;
          static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
          asio::async_write(c->sock_, asio::buffer(k100.data(), k100.size()),
                            [c, w, startRead](beast::error_code ec, std::size_t) {
                              if (ec) {
                                c->closeNow();
                                return w->finish(ec);
                              }
                              startRead();
                            });
          return;
        }
        startRead();
      });
      if (w->ec) return ioError("read request body", w->ec);
      if (w->end) end_ = true;
      if (w->n > 0 || end_) return w->n;
    }
  }

  // One hand-over for the whole fill: the worker reads on into `buf` as bytes come and
  // tells this thread the count in place, instead of waiting for a read() per piece.
  Result<std::size_t> readFill(char* buf, std::size_t n, const std::function<void(std::size_t)>& arrived) override {
    if (n == 0 || end_) return std::size_t{0};
    if (c_->expectContinue_) return BodyReader::readFill(buf, n, arrived);  // read() answers "100 Continue"
    auto fill = std::make_shared<Fill>();
    auto c = c_;
    if (!c->core_->post(c->worker_, [c, fill, buf, n] { fillOnWorker(c, fill, buf, n); }))
      return ioError("read request body", asio::error::shut_down);
    std::size_t told = 0;
    for (;;) {
      std::unique_lock lock(fill->m);
      fill->cv.wait(lock, [&] { return fill->have > told || fill->done; });
      std::size_t have = fill->have;
      bool done = fill->done;
      lock.unlock();
      if (have > told && arrived) arrived(have);
      told = have;
      if (!done) continue;
      if (fill->ec) return ioError("read request body", fill->ec);
      if (fill->end) end_ = true;
      return have;
    }
  }

 private:
  struct Fill {
    std::mutex m;
    std::condition_variable cv;
    std::size_t have = 0;
    bool done = false, end = false;
    beast::error_code ec;
    void update(std::size_t now, bool last, beast::error_code e = {}, bool atEnd = false) {
      {
        std::lock_guard lock(m);
        have = now;
        done = last;
        ec = e;
        end = atEnd;
      }
      cv.notify_one();
    }
  };

  // Ends one body read into a buffer of `n` bytes: answers how many of them are filled. On
  // an error a malformed body leaves the connection unusable but the handler may still
  // answer; a broken connection is closed.
  static std::size_t afterBodyRead(Connection& c, beast::error_code& ec, std::size_t n) {
    c.readDeadline_ = kNever;
    if (ec == bhttp::error::need_buffer) ec = {};
    auto& body = c.parser_->get().body();
    std::size_t filled = n - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      if (c.framingRefused_)
        c.refuseFraming();
      else if (isParseError(ec))
        c.keepAlive_ = false;
      else
        c.closeNow();
    }
    return filled;
  }

  // Reads into buf[have, n) on the connection's worker until it is full or the body ends.
  static void fillOnWorker(const std::shared_ptr<Connection>& c, const std::shared_ptr<Fill>& fill, char* buf,
                           std::size_t n, std::size_t have = 0) {
    if (c->closed_) return fill->update(have, true, asio::error::not_connected);
    if (c->parser_->is_done()) return fill->update(have, true, {}, true);
    auto& body = c->parser_->get().body();
    body.data = buf + have;
    body.size = n - have;
    body.more = true;
    c->readDeadline_ = c->requestStart_ + c->opts().readTimeout;
    c->readBody([c, fill, buf, n, have](beast::error_code ec) {
      std::size_t now = afterBodyRead(*c, ec, n);
      if (ec) return fill->update(now, true, ec);
      bool end = c->parser_->is_done();
      if (end) c->startWatch();
      if (end || now == n) return fill->update(now, true, {}, end);
      if (now > have) fill->update(now, false);
      fillOnWorker(c, fill, buf, n, now);
    });
  }

  std::shared_ptr<Connection> c_;
  bool end_ = false;
};

class HandlerWriter final : public ResponseWriter {
 public:
  HandlerWriter(std::shared_ptr<Connection> c, Headers initial, bool head, bool http10, bool keepAlive,
                bool collectOnly = false)
      : c_(std::move(c)),
        header_(std::move(initial)),
        head_(head),
        http10_(http10),
        keepAlive_(keepAlive),
        collectOnly_(collectOnly) {}

  Headers& header() override { return header_; }

  // Decides the status; the header fields are taken as they are now (later changes have
  // no effect).
  void writeHeader(int status) override {
    if (status_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    sent_ = header_;
  }

  Error write(std::string_view data) override {
    if (!status_) writeHeader(200);
    if (err_) return err_;
    if (ended_) return Error::make("http: write after the answer ended");
    if (!bodyAllowed(status_)) return Error::make("http: request method or response status code does not allow body");
    Error result;
    auto declared = declaredLength();
    if (declared && written_ + data.size() > *declared) {
      data = data.substr(0, static_cast<std::size_t>(*declared - written_));
      result = Error::make("http: wrote more than the declared Content-Length");
    }
    written_ += data.size();
    if (head_) return result;
    pending_.append(data);
    if (pending_.size() >= kHandlerBuffer && !collectOnly_)
      if (Error e = flush(false)) return e;
    return result;
  }

  bool headerSent() const { return headerSent_; }

  // Forgets an answer that was not sent yet (after a handler failed).
  void reset() {
    status_ = 0;
    ended_ = aborted_ = false;
    lengthKnown_ = false;
    declared_.reset();
    pending_.clear();
    written_ = 0;
  }

  Error finish() override {
    if (ended_) return err_;
    if (!status_) writeHeader(200);
    ended_ = true;
    return flush(true);
  }

  void abort() override {
    if (ended_) return;
    ended_ = aborted_ = true;
    pending_.clear();
    closeAfter_ = true;
    if (!err_) err_ = Error::make("http: answer aborted");
  }

  // After the handler: what is left to send goes to `tail`, for the connection's worker
  // to write without this thread waiting. True when the connection must close after.
  bool complete(std::string& tail) {
    if (aborted_) return true;
    if (!ended_) {
      if (!status_) writeHeader(200);
      ended_ = true;
      tail = build(true);
      if (err_) tail.clear();
    }
    auto declared = declaredLength();
    if (declared && written_ < *declared && bodyAllowed(status_) && !head_) closeAfter_ = true;
    if (err_) closeAfter_ = true;
    return closeAfter_;
  }

 private:
  friend class AsyncCall;

  std::optional<std::uint64_t> declaredLength() {
    if (!lengthKnown_) {
      lengthKnown_ = true;
      if (auto v = sent_.get("Content-Length")) declared_ = parseLength(*v);
    }
    return declared_;
  }

  Error flush(bool last) {
    std::string out = build(last);
    if (out.empty()) return {};
    if (err_) return err_;
    auto c = c_;
    auto w = callOnWorker(*c->core_, c->worker_, [c, &out](std::shared_ptr<Waiter> w) {
      if (c->closed_ || c->framingRefused_) return w->finish(asio::error::not_connected);
      c->responseStarted_ = true;
      asio::async_write(c->sock_, asio::buffer(out), [c, w](beast::error_code ec, std::size_t n) {
        if (ec) c->closeNow();
        w->finish(ec, n);
      });
    });
    if (w->ec) err_ = ioError("write response", w->ec);
    return err_;
  }

  // The bytes that the answer's state calls for next: the head once, the pending body,
  // and the last chunk when `last`.
  std::string build(bool last) {
    std::string out;
    if (!headerSent_) {
      out.reserve(256 + pending_.size());  // a usual head and the body: one allocation
      bool allowed = bodyAllowed(status_);
      auto declared = declaredLength();
      if (last && !declared && allowed && !head_) {
        declared_ = pending_.size();
        declared = declared_;
      }
      appendHead(out, status_, sent_);
      if (allowed) {
        if (declared) {
          out += "Content-Length: ";
          appendNumber(out, *declared);
          out += "\r\n";
        } else if (!head_) {
          if (http10_)
            closeAfter_ = true;  // the end of the body is the end of the connection
          else {
            chunked_ = true;
            out += "Transfer-Encoding: chunked\r\n";
          }
        }
      }
      for (const auto& v : sent_.values("Connection"))
        if (equalFold(v, "close")) closeAfter_ = true;
      if (!keepAlive_ || closeAfter_)
        out += "Connection: close\r\n";
      else if (http10_)
        out += "Connection: keep-alive\r\n";
      out += "\r\n";
      headerSent_ = true;
    }
    if (!pending_.empty()) {
      if (chunked_) {
        appendHex(out, pending_.size());
        out += "\r\n";
        out += pending_;
        out += "\r\n";
      } else {
        out += pending_;
      }
      pending_.clear();
    }
    if (last && chunked_) out += "0\r\n\r\n";
    return out;
  }

  std::shared_ptr<Connection> c_;
  Headers header_;
  Headers sent_;  // the fields as they were when the status was decided
  bool head_, http10_, keepAlive_;
  bool collectOnly_;  // an AsyncCall sends what is collected itself
  int status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool ended_ = false;
  bool aborted_ = false;
  bool lengthKnown_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
  std::string pending_;
  Error err_;
};

// The answer of an AsyncHandler. Everything runs on the connection's worker thread; the
// framing is HandlerWriter's, collecting only, and send() writes what was collected.
class AsyncCall final : public AsyncResponse, public std::enable_shared_from_this<AsyncCall> {
 public:
  AsyncCall(std::shared_ptr<Connection> c, Headers initial, bool head, bool http10, bool keepAlive, Request req)
      : c_(c), w_(c, std::move(initial), head, http10, keepAlive, true), req_(std::move(req)) {
    req_.body = &noBody_;
  }
  // A handler that lets its answer go without ending it breaks the answer.
  ~AsyncCall() override {
    if (!ended_) {
      w_.abort();
      complete();
    }
  }

  Request& request() override { return req_; }
  asio::io_context& ioContext() override { return c_->worker_.ioc; }
  Headers& header() override { return w_.header(); }
  void writeHeader(int status) override { w_.writeHeader(status); }
  Error write(std::string_view data) override { return ended_ ? Error{} : w_.write(data); }

  void send(std::function<void(Error)> done) override {
    auto later = [this, &done](Error e) {
      asio::post(c_->worker_.ioc, [done = std::move(done), e = std::move(e)] { done(e); });
    };
    if (ended_) return later(Error::make("http: write after the answer ended"));
    if (w_.err_) return later(w_.err_);
    if (c_->closed_ || c_->framingRefused_) return later(w_.err_ = Error::make("write response: not connected"));
    out_ = w_.build(false);
    if (out_.empty()) return later({});
    c_->responseStarted_ = true;
    asio::async_write(c_->sock_, asio::buffer(out_),
                      [self = shared_from_this(), done = std::move(done)](beast::error_code ec, std::size_t) {
                        if (ec) {
                          self->c_->closeNow();
                          if (!self->w_.err_) self->w_.err_ = ioError("write response", ec);
                          return done(self->w_.err_);
                        }
                        done({});
                      });
  }

  void end() override {
    if (ended_) return;
    complete();
  }

  void abort() override {
    if (ended_) return;
    w_.abort();
    complete();
  }

  // After the handler failed: a 500 when nothing was sent yet, else a broken answer.
  void fail() {
    if (ended_) return;
    if (w_.headerSent()) return abort();
    w_.reset();
    errorReply(w_, 500, "Internal server error.");
    end();
  }

 private:
  void complete() {
    ended_ = true;
    std::string tail;
    bool closeAfter = w_.complete(tail);
    c_->endAsync(closeAfter, std::move(tail));
  }

  class NoBody final : public BodyReader {
    Result<std::size_t> read(char*, std::size_t) override { return std::size_t{0}; }
  };

  std::shared_ptr<Connection> c_;
  HandlerWriter w_;
  Request req_;
  NoBody noBody_;
  std::string out_;  // while it is written
  bool ended_ = false;
};

void Connection::startAsync(AsyncHandler handler, Request req) {
  stop_ = std::stop_source();
  req.context = stop_.get_token();
  handlerRunning_ = true;
  readDeadline_ = kNever;
  Headers initial = std::move(reply_.header);
  resetReply(reply_);
  if (stages::enabled()) marks_.at[stages::HandlerStart] = Clock::now();
  auto call = std::make_shared<AsyncCall>(shared_from_this(), std::move(initial), headRequest_, http10_, keepAlive_,
                                          std::move(req));
  asyncUnwatched_ = parser_->is_done();  // the sweeps start its watch (sweepWatch)
  asyncSwept_ = false;
  try {
    handler(call);
  } catch (...) {
    call->fail();
  }
}

// Runs one handler on the calling (handler) thread; the answer's unsent rest goes to `tail`.
// True when the connection must close.
bool runHandler(const std::shared_ptr<Connection>& c, Handler& handler, Request& req, Headers initial, bool head,
                bool http10, bool keepAlive, std::string& tail) {
  HandlerBody body(c);
  HandlerWriter w(c, std::move(initial), head, http10, keepAlive);
  req.body = &body;
  if (stages::enabled()) stages::setCurrent(&c->marks());
  stages::mark(stages::HandlerStart);
  try {
    handler(w, req);
  } catch (...) {
    if (w.headerSent()) {
      stages::setCurrent(nullptr);
      return true;
    }
    w.reset();
    errorReply(w, 500, "Internal server error.");
  }
  bool closeAfter = w.complete(tail);
  stages::mark(stages::Finished);
  stages::setCurrent(nullptr);
  return closeAfter;
}

void Connection::startHandler(Handler handler, Request req) {
  stop_ = std::stop_source();
  req.context = stop_.get_token();
  handlerRunning_ = true;
  readDeadline_ = kNever;
  Headers initial = std::move(reply_.header);
  resetReply(reply_);
  auto self = shared_from_this();
  bool head = headRequest_, http10 = http10_, keepAlive = keepAlive_;
  core_->handlerStarted();
  try {
    HandlerThreads::shared().run([self, handler = std::move(handler), req = std::move(req),
                                  initial = std::move(initial), head, http10, keepAlive]() mutable {
      std::shared_ptr<Core> core = self->core_;
      handlerOf = core.get();
      std::string tail;
      bool closeAfter = runHandler(self, handler, req, std::move(initial), head, http10, keepAlive, tail);
      // What the handler holds goes before close() may return.
      handler = nullptr;
      req = Request{};
      handlerOf = nullptr;
      // Runs once this thread counts as idle, so that the connection's next call, which
      // onHandlerDone lets in, finds it free.
      return HandlerThreads::Then(
          [self = std::move(self), core = std::move(core), closeAfter, tail = std::move(tail)]() mutable {
            Worker& worker = self->worker_;
            // The connection goes with the posted call, or with this statement when the
            // server has stopped: either way before the handler counts as ended.
            core->post(worker, [self = std::move(self), closeAfter, tail = std::move(tail)]() mutable {
              self->onHandlerDone(closeAfter, std::move(tail));
            });
            core->handlerEnded();
          });
    });
  } catch (const std::exception&) {
    core_->handlerEnded();
    handlerRunning_ = false;
    ReplyWriter w(reply_);
    errorReply(w, 503, "Service unavailable.");
    keepAlive_ = false;
    return sendReply();
  }
  if (parser_->is_done()) startWatch();
}

// An asynchronous handler's last piece, on the worker thread: what the socket takes at
// once is written here (a small answer whole), which spares the event loop a turn; the
// rest goes as any handler's. Only where a socket's non-blocking mode mixes with its
// asynchronous operations as it does on Linux.
void Connection::endAsync(bool closeAfter, std::string tail) {
#if defined(__linux__)
  if (!tail.empty() && !closed_ && !framingRefused_) {
    beast::error_code ec;
    if (!sock_.non_blocking()) sock_.non_blocking(true, ec);  // once per connection
    std::size_t sent = ec ? 0 : sock_.write_some(asio::buffer(tail), ec);
    if (!ec && sent > 0) {
      responseStarted_ = true;
      tail.erase(0, sent);
    }
  }
#endif
  onHandlerDone(closeAfter, std::move(tail));
}

void Connection::onHandlerDone(bool closeAfter, std::string tail) {
  if (!tail.empty() && !closed_ && !framingRefused_) {
    // The answer's rest goes out before anything else; the watch is cancelled only after
    // it, as cancelling would end this write too.
    tail_ = std::move(tail);
    responseStarted_ = true;
    writeDeadline_ = Clock::now() + opts().writeTimeout;
    asio::async_write(sock_, asio::buffer(tail_),
                      [self = shared_from_this(), closeAfter](beast::error_code ec, std::size_t) {
                        self->writeDeadline_ = kNever;
                        self->tail_ = std::string();
                        if (ec) self->closeNow();
                        self->onHandlerDone(closeAfter, {});
                      });
    return;
  }
  handlerRunning_ = false;
  asyncUnwatched_ = false;
  if (stages::enabled()) {
    marks_.at[stages::Done] = Clock::now();
    stages::record(marks_);
  }
  if (closed_ || framingRefused_) return;  // the server's own refusal ends the connection
  if (closeAfter) keepAlive_ = false;
  if (watching_) {
    finishAfterWatch_ = true;
    beast::error_code ignored;
    sock_.cancel(ignored);
    return;
  }
  afterHandler();
}

void Connection::afterHandler() {
  if (closed_) return;
  if (expectContinue_ && !continueSent_ && !parser_->is_done()) keepAlive_ = false;
  afterResponse();
}

// ---- the core: workers, acceptor, time-outs, shutdown ----

void Core::start() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || started_) return;
    started_ = true;
  }
  for (auto& w : workers) sweep(*w);
  accept(0);
  for (auto& wp : workers) {
    Worker* w = wp.get();
    w->thread = std::thread([w] {
      for (;;) {
        try {
          w->ioc.run();
          return;
        } catch (...) {
          // A completion handler failed; the others go on.
        }
      }
    });
  }
}

void Core::accept(std::size_t next) {
  Worker& target = *workers[next % workers.size()];
  acceptor->async_accept(target.ioc, [self = shared_from_this(), next, &target](beast::error_code ec, Socket s) {
    if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
    if (!ec) {
      self->post(target, [self, &target, s = std::move(s)]() mutable {
        if (target.closing) {
          beast::error_code ignored;
          s.close(ignored);
          return;
        }
        auto c = std::make_shared<Connection>(self, target, std::move(s));
        if (!self->admit(c)) return c->closeNow();
        target.conns.push_back(c);
        c->start();
      });
      return self->accept(next + 1);
    }
    // Out of descriptors and the like: try again a little later instead of spinning.
    auto timer = std::make_shared<asio::steady_timer>(self->workers[0]->ioc, std::chrono::milliseconds(50));
    timer->async_wait([self, timer, next](beast::error_code e) {
      if (!e && self->acceptor->is_open()) self->accept(next);
    });
  });
}

bool Core::admit(const std::shared_ptr<Connection>& c) {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(registryMu_);
    std::size_t open = 0;
    Clock::rep oldest = Connection::kBusy;
    for (auto it = registry_.begin(); it != registry_.end();) {
      auto other = it->lock();
      if (!other) {
        it = registry_.erase(it);
        continue;
      }
      ++it;
      if (other->evicted.load()) continue;
      ++open;
      if (other->idleSince() < oldest) {
        oldest = other->idleSince();
        victim = other;
      }
    }
    if (open < std::max<std::size_t>(options.maxConnections, 1)) {
      victim.reset();
    } else if (!victim) {
      return false;  // every connection is answering a request
    }
    if (victim) victim->evicted = true;
    registry_.push_back(c);
  }
  if (victim) {
    Worker& w = victim->worker();
    post(w, [victim] { victim->closeNow(); });
  }
  return true;
}

void Core::sweep(Worker& w) {
  w.sweeper.expires_after(kSweepPeriod);
  w.sweeper.async_wait([this, &w](beast::error_code ec) {
    if (ec || w.closing) return;
    auto now = Clock::now();
    for (auto it = w.conns.begin(); it != w.conns.end();) {
      auto c = it->lock();
      if (!c) {
        it = w.conns.erase(it);
        continue;
      }
      if (c->deadline() <= now)
        c->closeNow();
      else
        c->sweepWatch();
      ++it;
    }
    sweep(w);
  });
}

void Core::handlerStarted() {
  std::lock_guard lock(handlersMu_);
  ++handlers_;
}

void Core::handlerEnded() {
  std::lock_guard lock(handlersMu_);
  --handlers_;
  handlersDone_.notify_all();
}

// Every handler's context has stopped by now (its connection was closed); each ends soon.
void Core::waitForHandlers() {
  const int own = handlerOf == this ? 1 : 0;
  std::unique_lock lock(handlersMu_);
  handlersDone_.wait(lock, [&] { return handlers_ <= own; });
}

void Core::close() {
  bool started, again;
  {
    std::lock_guard lock(mu_);
    again = closed_;
    closed_ = true;
    started = started_;
    if (!started) stopped_ = true;
  }
  if (again) return waitForHandlers();  // another close() is stopping them
  if (!started) {
    beast::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    return;
  }
  asio::post(workers[0]->ioc, [this] {
    beast::error_code ignored;
    acceptor->close(ignored);
  });
  for (auto& wp : workers) {
    Worker* w = wp.get();
    asio::post(w->ioc, [w] {
      w->closing = true;
      w->sweeper.cancel();
      for (auto& weak : w->conns)
        if (auto c = weak.lock()) c->closeNow();
      w->conns.clear();
    });
  }
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  for (auto& w : workers) w->guard.reset();
  for (auto& w : workers) {
    if (!w->thread.joinable()) continue;
    if (w->thread.get_id() == std::this_thread::get_id())
      w->thread.detach();
    else
      w->thread.join();
  }
  waitForHandlers();
}

class ServerImpl final : public Server {
 public:
  explicit ServerImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~ServerImpl() override { core_->close(); }
  std::string address() const override { return core_->address; }
  std::size_t mostBuffered() const override { return core_->mostBuffered.load(); }
  void serve(Router router, const ServerOptions& options) override {
    core_->router = std::move(router);
    core_->options = options;
    core_->start();
  }
  void close() override { core_->close(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::shared_ptr<Server>> Server::listen(const std::string& address, unsigned short port, unsigned threads) {
  auto core = std::make_shared<Core>();
  if (threads == 0) threads = std::clamp(platform::usableProcessors(), 2u, 4u);
  for (unsigned i = 0; i < threads; ++i) core->workers.push_back(std::make_unique<Worker>());
  std::string where = "listen tcp " + address + ":" + std::to_string(port);
  try {
    beast::error_code ec;
    auto addr = asio::ip::make_address_v4(address, ec);
    if (ec) return Error::make(where + ": " + ec.message());
    tcp::endpoint ep(addr, port);
    core->acceptor.emplace(core->workers[0]->ioc.get_executor());
    core->acceptor->open(ep.protocol());
    core->acceptor->bind(ep);
    core->acceptor->listen(asio::socket_base::max_listen_connections);
    platform::keepFromChildren(static_cast<std::uintptr_t>(core->acceptor->native_handle()));
    auto local = core->acceptor->local_endpoint();
    core->address = local.address().to_string() + ":" + std::to_string(local.port());
  } catch (const boost::system::system_error& e) {
    return Error::make(where + ": " + e.code().message());
  }
  return std::shared_ptr<Server>(std::make_shared<ServerImpl>(std::move(core)));
}

std::size_t idleHandlerThreads() { return HandlerThreads::shared().idle(); }

std::string_view statusText(int status) {
  if (status < 0 || status > 999) return "Status";
  if (status == 431) return "Request Header Fields Too Large";
  auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (text.empty() || text.front() == '<') return "Status";
  return std::string_view(text.data(), text.size());
}

}  // namespace qs::http
