// The HTTPS client on libcurl, two ways. send(): each exchange runs on the caller's
// thread: send() drives the transfer until the response head has arrived, and the
// response body's read() drives it further, so nothing runs in the background and no
// thread can outlive an exchange. Every slot is a multi handle with one easy handle; the
// multi handle keeps the connection cache, so a slot returned to the pool keeps its
// connection alive for the next exchange. start(): the exchange runs on the caller's
// io_context, through libcurl's multi-socket interface: one multi handle per io_context
// (an Asio service), whose sockets and timer are waited for by that io_context itself,
// so the exchange never leaves the thread that runs it and its connections are reused by
// the next exchange on that thread.
//
// libcurl's own decoding is off: a compressed answer is decoded here (ContentDecoder)
// only as fast as it is read, so no exchange holds more than a bounded buffer of it.
#include <utility>  // before Boost.Asio (std::exchange in asio/awaitable.hpp, GCC 12)

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <map>
#include <set>

#include "content-decoding.h"
#include "curl-library.h"
#include "https-client.h"
#include "stage-profile.h"
#include "text.h"
#include "tls-exchange_linux.h"

namespace qs {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kBodyBuffer = 64 * 1024;     // decoded bytes held before pausing the transfer
constexpr std::size_t kMaxHeadBytes = 256 * 1024;  // an endless response head is cut here
constexpr std::size_t kMaxIdleSlots = 16;
constexpr const char* kUserAgent = "QuarroStudio/1.0";

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void destroySlot(Slot s) {
  if (s.easy) curl_easy_cleanup(s.easy);
  if (s.multi) curl_multi_cleanup(s.multi);  // closes the slot's cached connections
}

// Idle slots, shared with the exchanges so that a response may outlive its client.
class SlotPool {
 public:
  ~SlotPool() { closeIdle(); }

  Result<Slot> acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Slot s = idle_.back();
        idle_.pop_back();
        return s;
      }
    }
    Slot s{curl_multi_init(), curl_easy_init()};
    if (!s.multi || !s.easy) {
      destroySlot(s);
      return Error::make("couldn't start an HTTPS exchange");
    }
    return s;
  }

  void release(Slot s) {
    std::unique_lock lock(mu_);
    if (idle_.size() < kMaxIdleSlots) {
      idle_.push_back(s);
      return;
    }
    lock.unlock();
    destroySlot(s);
  }

  void closeIdle() {
    std::vector<Slot> old;
    {
      std::lock_guard lock(mu_);
      old.swap(idle_);
    }
    for (auto& s : old) destroySlot(s);
  }

 private:
  std::mutex mu_;
  std::vector<Slot> idle_;
};

std::string envFirst(const char* a, const char* b) {
  if (const char* v = std::getenv(a)) return v;
  if (const char* v = std::getenv(b)) return v;
  return {};
}

bool envSet(const char* a, const char* b) { return std::getenv(a) || std::getenv(b); }

// The request's options on an easy handle, shared by both ways of sending. `headers`
// receives the header list, which must outlive the transfer.
Error configure(CURL* e, const ClientRequest& req, const ClientOptions& opts, const std::string& proxy,
                const std::optional<std::string>& noProxy, curl_slist*& headers, char* errbuf) {
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A cancelled or timed-out exchange must not wait for a name lookup that hangs: the
  // resolver thread is left to end by itself instead of being joined.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  errbuf[0] = 0;
  // Replaces libcurl's bundle file; its compiled-in certificate folder stays, so the
  // system's roots remain trusted besides the given ones.
  if (!opts.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts.caFile.c_str());
  // The proxy is taken from the environment by us, not by libcurl, so that exactly the
  // documented variables count (upper case first, then the lower-case spelling).
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" means no proxy
  if (noProxy) curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy->c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  auto limit = opts.timeout;
  if (req.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*req.deadline - std::chrono::steady_clock::now());
    limit = std::min(limit, left);
  }
  if (limit.count() < 1) return Error::make("the deadline has passed");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));

  bool hasContentType = false;
  for (const auto& [k, v] : req.header.all()) {
    if (http::equalFold(k, "Content-Type")) hasContentType = true;
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  // Announced here rather than through CURLOPT_ACCEPT_ENCODING, which would make libcurl
  // decode (into buffers of its own, without a bound while the transfer is paused).
  headers = curl_slist_append(headers, "Accept-Encoding: gzip");
  headers = curl_slist_append(headers, "Expect:");                             // no 100-continue round trip
  if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");  // curl's form default
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  if (req.body) {
    // Unknown length: sent chunked while it is read.
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  return {};
}

// The response head, from libcurl's header lines.
struct HeadParser {
  int status = 0;
  http::Headers header;
  bool done = false;
  bool tooLarge = false;
  std::size_t bytes = 0;
  std::vector<std::pair<std::string, std::string>> fields;

  // False to stop the transfer.
  bool line(std::string_view line) {
    bytes += line.size();
    if (bytes > kMaxHeadBytes) {
      tooLarge = true;
      return false;
    }
    if (done) return true;  // trailers after the body
    if (line.starts_with("HTTP/")) {
      // A new head (an interim 1xx answer came before): start over.
      fields.clear();
      auto sp = line.find(' ');
      status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return true;
    }
    std::string t(text::trim(line, text::kWhitespace));
    if (t.empty()) {
      if (status >= 200) {
        for (auto& [k, v] : fields) header.add(k, v);
        done = true;
      }
      return true;
    }
    if (line[0] == ' ' || line[0] == '\t') {  // obsolete line folding continues the previous field
      if (!fields.empty()) fields.back().second += " " + t;
      return true;
    }
    auto colon = t.find(':');
    if (colon == std::string::npos) return true;
    fields.emplace_back(text::trim(std::string_view(t).substr(0, colon), text::kWhitespace),
                        text::trim(std::string_view(t).substr(colon + 1), text::kWhitespace));
    return true;
  }

  // The decoder for the answer's codings; the coding fields stay with the client.
  Result<std::unique_ptr<ContentDecoder>> decoder() {
    auto d = ContentDecoder::make(header.values("Content-Encoding"));
    if (d.err) return d.err;
    if (!d.value->passthrough()) {
      header.del("Content-Encoding");
      header.del("Content-Length");
    }
    return d;
  }
};

std::string transferError(CURLcode result, const char* errbuf, const HeadParser& head, const Error& decodeErr) {
  if (decodeErr) return "HTTPS exchange failed: " + decodeErr.message();
  std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(result);
  if (head.tooLarge) msg = "response head too large";
  return "HTTPS exchange failed: " + msg;
}

class Exchange final : public ClientResponse, public http::BodyReader {
 public:
  Exchange(std::shared_ptr<SlotPool> pool, Slot slot) : pool_(std::move(pool)), slot_(slot) {}

  ~Exchange() override {
    stopWatch_.reset();                                             // waits for a running wake-up before the handles go
    if (added_) curl_multi_remove_handle(slot_.multi, slot_.easy);  // an unfinished transfer closes its connection
    curl_easy_reset(slot_.easy);
    if (headers_) curl_slist_free_all(headers_);
    pool_->release(slot_);
  }

  http::BodyReader& body() override { return *this; }

  Error start(const ClientRequest& req, const ClientOptions& opts, const std::string& proxy,
              const std::optional<std::string>& noProxy) {
    CURL* e = slot_.easy;
    upload_ = req.body;
    if (auto err = configure(e, req, opts, proxy, noProxy, headers_, errbuf_)) return err;
    if (req.body) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

    const auto began = stages::Clock::now();
    if (curl_multi_add_handle(slot_.multi, e) != CURLM_OK) return Error::make("couldn't start an HTTPS exchange");
    added_ = true;

    if (req.cancel.stop_possible()) {
      CURLM* m = slot_.multi;
      std::atomic<bool>* flag = &cancelled_;
      stopWatch_.emplace(req.cancel, Wake{m, flag});
    }
    if (auto err = drive([this] { return head_.done; })) return err;
    if (!head_.done) return Error::make("HTTPS exchange failed: no response");
    status = head_.status;
    auto d = head_.decoder();
    if (d.err) return Error::wrap("HTTPS exchange failed: ", d.err);
    decoder_ = std::move(d.value);
    header = head_.header;
    if (stages::current()) profileHead(began);
    return {};
  }

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    for (;;) {
      auto got = decoder_->pull(buf, n);
      if (got.err) return Error::wrap("HTTPS exchange failed: ", got.err);
      if (got.value > 0) return got.value;
      // The decoder has used all it was given.
      if (paused_) {
        paused_ = false;
        curl_easy_pause(slot_.easy, CURLPAUSE_CONT);  // may hand over data at once
        continue;
      }
      if (done_) {
        if (result_ != CURLE_OK) return Error::make(transferError(result_, errbuf_, head_, {}));
        if (auto err = decoder_->finish()) return Error::wrap("HTTPS exchange failed: ", err);
        return std::size_t{0};  // complete
      }
      if (auto err = drive([this] { return !decoder_->wantsInput() || paused_; })) return err;
    }
  }

 private:
  struct Wake {
    CURLM* multi;
    std::atomic<bool>* flag;
    void operator()() const {
      flag->store(true);
      curl_multi_wakeup(multi);
    }
  };

  // Runs the transfer until `ready` holds or it ends. Returns the transfer's error, if any,
  // once nothing more can arrive.
  template <class Pred>
  Error drive(Pred ready) {
    for (;;) {
      if (cancelled_.load()) return Error::make("the exchange was cancelled");
      if (ready()) return {};
      if (done_) {
        if (result_ != CURLE_OK && (!head_.done || !decoder_ || decoder_->wantsInput()))
          return transferErrorWithUpload();
        return {};
      }
      int running = 0;
      if (curl_multi_perform(slot_.multi, &running) != CURLM_OK) return Error::make("HTTPS exchange failed");
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot_.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot_.easy) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (done_ || ready() || cancelled_.load()) continue;
      curl_multi_poll(slot_.multi, nullptr, 0, 1000, nullptr);
    }
  }

  // The upstream stages of this exchange, from libcurl's own clocks (microseconds since
  // the transfer began).
  void profileHead(stages::Clock::time_point began) const {
    curl_off_t ready = 0, first = 0;
    long connects = 0;
    curl_easy_getinfo(slot_.easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
    curl_easy_getinfo(slot_.easy, CURLINFO_STARTTRANSFER_TIME_T, &first);
    curl_easy_getinfo(slot_.easy, CURLINFO_NUM_CONNECTS, &connects);
    stages::mark(stages::UpstreamReady, began + std::chrono::microseconds(ready));
    stages::mark(stages::FirstByte, began + std::chrono::microseconds(first));
    stages::mark(stages::HeadIn);
    if (connects > 0) stages::markNewUpstreamConnection();
  }

  static size_t onRead(char* buf, size_t size, size_t nitems, void* self) {
    auto* x = static_cast<Exchange*>(self);
    if (x->cancelled_.load()) return CURL_READFUNC_ABORT;
    auto r = x->upload_->read(buf, size * nitems);
    if (r.err) {
      x->uploadErr_ = r.err;
      return CURL_READFUNC_ABORT;
    }
    return r.value;
  }

  static size_t onHeader(char* data, size_t size, size_t nitems, void* self) {
    auto* x = static_cast<Exchange*>(self);
    size_t n = size * nitems;
    return x->head_.line(std::string_view(data, n)) ? n : 0;
  }

  // Raw body bytes go to the decoder only once it has used the previous ones: a paused
  // transfer keeps at most one network read of raw bytes.
  static size_t onWrite(char* data, size_t size, size_t nmemb, void* self) {
    auto* x = static_cast<Exchange*>(self);
    size_t n = size * nmemb;
    if (x->cancelled_.load()) return 0;
    if (!x->decoder_ || !x->decoder_->wantsInput()) {
      x->paused_ = true;  // libcurl keeps these bytes and offers them again after the pause
      return CURL_WRITEFUNC_PAUSE;
    }
    x->decoder_->feed(std::string_view(data, n));
    return n;
  }

  Error transferErrorWithUpload() const {
    if (result_ == CURLE_ABORTED_BY_CALLBACK && uploadErr_) return Error::wrap("request body: ", uploadErr_);
    return Error::make(transferError(result_, errbuf_, head_, {}));
  }

  std::shared_ptr<SlotPool> pool_;
  Slot slot_;
  bool added_ = false;
  curl_slist* headers_ = nullptr;
  http::BodyReader* upload_ = nullptr;
  Error uploadErr_;
  char errbuf_[CURL_ERROR_SIZE]{};
  std::atomic<bool> cancelled_{false};
  std::optional<std::stop_callback<Wake>> stopWatch_;
  HeadParser head_;
  std::unique_ptr<ContentDecoder> decoder_;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

class AsyncCurlExchange;

// One multi handle per io_context, driven by it: libcurl says which sockets to wait for
// and when its timer is due; the io_context waits, and tells libcurl what happened.
class CurlMulti final : public asio::execution_context::service {
 public:
  using key_type = CurlMulti;
  static inline asio::execution_context::id id;

  explicit CurlMulti(asio::execution_context& ctx)
      : service(ctx), io_(static_cast<asio::io_context&>(ctx)), timer_(io_), multi_(curl_multi_init()) {
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~CurlMulti() override { close(); }

  asio::io_context& io() { return io_; }
  CURLM* handle() { return multi_; }

  bool add(AsyncCurlExchange* x, CURL* e);
  void remove(AsyncCurlExchange* x, CURL* e);

  // Easy handles kept configured for the next exchange of the same kind (`key`): only the
  // URL and the time-out are set again.
  struct Easy {
    CURL* e = nullptr;
    curl_slist* headers = nullptr;
    std::string key;
  };
  std::optional<Easy> takeEasy(const std::string& key) {
    for (auto it = idleEasy_.rbegin(); it != idleEasy_.rend(); ++it) {
      if (it->key != key) continue;
      Easy e = std::move(*it);
      idleEasy_.erase(std::next(it).base());
      return e;
    }
    return std::nullopt;
  }
  void keepEasy(Easy e) {
    if (idleEasy_.size() >= kMaxIdleSlots) freeEasy(idleEasy_.front()), idleEasy_.erase(idleEasy_.begin());
    idleEasy_.push_back(std::move(e));
  }
  static void freeEasy(Easy& e) {
    if (e.e) curl_easy_cleanup(e.e);
    if (e.headers) curl_slist_free_all(e.headers);
    e = Easy{};
  }

  // Drops the idle connections: the next exchange opens a new one.
  void closeIdle() {
    if (!exchanges_.empty() || !multi_) return;
    close();
    multi_ = curl_multi_init();
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

 private:
  struct Sock {
    explicit Sock(asio::io_context& io, int fd) : d(io, fd) {}
    asio::posix::stream_descriptor d;
    int want = 0;
    bool reading = false, writing = false, gone = false;
    bool waitedToWrite = false;  // its registration now reports every change of the send buffer
  };

  void shutdown() override { close(); }
  void close();

  // A socket stays registered with the io_context between the exchanges that reuse its
  // connection (a removal only stops the waits), until libcurl closes it (onClose).
  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* m = static_cast<CurlMulti*>(self);
    auto it = m->socks_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // A socket that was waited for to write (while connecting) is registered afresh by its
      // next exchange, without the wake-ups for writing that the registration keeps.
      if (it != m->socks_.end() && it->second->waitedToWrite) {
        m->drop(it);
      } else if (it != m->socks_.end()) {
        it->second->want = 0;
        boost::system::error_code ignored;
        it->second->d.cancel(ignored);
      }
      return 0;
    }
    if (it == m->socks_.end()) it = m->socks_.emplace(fd, std::make_shared<Sock>(m->io_, fd)).first;
    it->second->want = what;
    m->arm(fd, it->second);
    return 0;
  }

 public:
  // CURLOPT_CLOSESOCKETFUNCTION of this multi's transfers.
  static int onClose(void* self, curl_socket_t fd) {
    auto* m = static_cast<CurlMulti*>(self);
    auto it = m->socks_.find(fd);
    if (it != m->socks_.end()) m->drop(it);
    return ::close(fd);
  }

 private:
  void drop(std::map<int, std::shared_ptr<Sock>>::iterator it) {
    auto& s = *it->second;
    s.gone = true;
    boost::system::error_code ignored;
    s.d.cancel(ignored);
    s.d.release();
    socks_.erase(it);
  }

  void arm(int fd, const std::shared_ptr<Sock>& s) {
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->d.async_wait(asio::posix::descriptor_base::wait_read, [this, fd, s](const boost::system::error_code& ec) {
        s->reading = false;
        if (ec || s->gone || !(s->want & CURL_POLL_IN)) return;
        act(fd, CURL_CSELECT_IN);
        if (!s->gone) arm(fd, s);
      });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->waitedToWrite = true;
      s->d.async_wait(asio::posix::descriptor_base::wait_write, [this, fd, s](const boost::system::error_code& ec) {
        s->writing = false;
        if (ec || s->gone || !(s->want & CURL_POLL_OUT)) return;
        act(fd, CURL_CSELECT_OUT);
        if (!s->gone) arm(fd, s);
      });
    }
  }

  static int onTimer(CURLM*, long ms, void* self) {
    auto* m = static_cast<CurlMulti*>(self);
    if (ms < 0) {
      m->timer_.cancel();
      return 0;
    }
    if (ms == 0) {
      // "As soon as possible" (an exchange just added): a posted call costs no timer.
      asio::post(m->io_, [m] { m->act(CURL_SOCKET_TIMEOUT, 0); });
      return 0;
    }
    m->timer_.expires_after(std::chrono::milliseconds(ms));
    m->timer_.async_wait([m](const boost::system::error_code& ec) {
      if (!ec) m->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void act(curl_socket_t fd, int events);

  asio::io_context& io_;
  asio::steady_timer timer_;
  CURLM* multi_;
  std::map<int, std::shared_ptr<Sock>> socks_;
  std::set<AsyncCurlExchange*> exchanges_;
  std::vector<Easy> idleEasy_;
};

// One exchange on a CurlMulti. Keeps itself alive while libcurl knows it.
class AsyncCurlExchange final : public AsyncExchange, public std::enable_shared_from_this<AsyncCurlExchange> {
 public:
  AsyncCurlExchange(CurlMulti& m, std::shared_ptr<ExchangeEvents> events) : m_(&m), events_(std::move(events)) {}

  ~AsyncCurlExchange() override {
    CurlMulti::Easy e{easy_, headers_, std::move(key_)};
    if (m_ && easy_ && reusable_)
      m_->keepEasy(std::move(e));
    else
      CurlMulti::freeEasy(e);
  }

  Error start(const ClientRequest& req, const ClientOptions& opts, const std::string& proxy,
              const std::optional<std::string>& noProxy) {
    if (!m_->handle()) return Error::make("couldn't start an HTTPS exchange");
    key_ = req.method + '\n' + opts.caFile + '\n' + proxy + '\n' + (noProxy ? *noProxy : "\x01");
    for (const auto& [k, v] : req.header.all()) key_ += '\n' + k + ": " + v;
    if (auto kept = m_->takeEasy(key_)) {
      easy_ = kept->e;
      headers_ = kept->headers;
      if (auto err = retime(req, opts)) return err;
      curl_easy_setopt(easy_, CURLOPT_URL, req.url.c_str());
      errbuf_[0] = 0;
    } else {
      easy_ = curl_easy_init();
      if (!easy_) return Error::make("couldn't start an HTTPS exchange");
      if (auto err = configure(easy_, req, opts, proxy, noProxy, headers_, errbuf_)) return err;
      curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &AsyncCurlExchange::onHeader);
      curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &AsyncCurlExchange::onWrite);
      curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::onClose);
      curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, m_);
    }
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (!m_->add(this, easy_)) return Error::make("couldn't start an HTTPS exchange");
    added_ = true;
    self_ = shared_from_this();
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
    // Never from inside libcurl: a cancel may come from an event handler.
    asio::post(m_->io(), [self = shared_from_this()] { self->detach(); });
  }

  // libcurl's transfer ended (from CurlMulti::act, outside libcurl's callbacks).
  void onDone(CURLcode result) {
    detach();
    done_ = true;
    result_ = result;
    if (cancelled_) return;
    if (result != CURLE_OK && (!head_.done || decodeErr_)) return end(failure());
    if (!head_.done) return end(Error::make("HTTPS exchange failed: no response"));
    pump();
  }

  // The service goes (its io_context ends): the transfer ends without events.
  void orphan() {
    events_.reset();
    cancelled_ = true;
    detach();
    m_ = nullptr;
  }

 private:
  void detach() {
    if (added_) {
      added_ = false;
      m_->remove(this, easy_);  // an unfinished transfer closes its connection
      reusable_ = true;
    }
    auto keep = std::move(self_);  // may be the last reference: goes at the end of this call
    (void)keep;
  }

  Error failure() const {
    std::string msg = transferError(result_, errbuf_, head_, decodeErr_);
    return Error::make(msg);
  }

  void end(Error err) {
    auto ev = std::move(events_);
    if (ev) ev->onEnd(std::move(err));
  }

  // Hands decoded bytes to the events while they are wanted; at the end of the raw body
  // reports the end.
  void pump() {
    if (inPump_) return;
    inPump_ = true;
    while (!waiting_ && events_) {
      auto got = decoder_ ? decoder_->pull(out_, sizeof out_) : Result<std::size_t>(std::size_t{0});
      if (got.err) {
        decodeErr_ = got.err;
        cancelled_ = true;  // the rest of the transfer is refused
        end(Error::wrap("HTTPS exchange failed: ", got.err));
        asio::post(m_->io(), [self = shared_from_this()] { self->detach(); });
        break;
      }
      if (got.value > 0) {
        waiting_ = true;
        auto ev = events_;
        ev->onBody(std::string_view(out_, got.value));
        continue;
      }
      if (paused_ && added_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);  // may hand over the kept bytes at once
        continue;
      }
      if (done_) {
        if (result_ != CURLE_OK)
          end(failure());
        else if (Error cut = decoder_ ? decoder_->finish() : Error{})
          end(Error::wrap("HTTPS exchange failed: ", cut));
        else
          end({});
      }
      break;
    }
    inPump_ = false;
  }

  static size_t onHeader(char* data, size_t size, size_t nitems, void* self) {
    auto* x = static_cast<AsyncCurlExchange*>(self);
    size_t n = size * nitems;
    if (x->cancelled_) return 0;
    bool wasDone = x->head_.done;
    if (!x->head_.line(std::string_view(data, n))) return 0;
    if (!wasDone && x->head_.done) {
      auto d = x->head_.decoder();
      if (d.err) {
        x->decodeErr_ = d.err;
        return 0;
      }
      x->decoder_ = std::move(d.value);
      // A local reference: the events may cancel, which lets this exchange's one go.
      if (auto ev = x->events_) ev->onHead(x->head_.status, x->head_.header);
    }
    return n;
  }

  static size_t onWrite(char* data, size_t size, size_t nmemb, void* self) {
    auto* x = static_cast<AsyncCurlExchange*>(self);
    size_t n = size * nmemb;
    if (x->cancelled_ || !x->events_) return 0;
    if (!x->decoder_ || !x->decoder_->wantsInput()) {
      x->paused_ = true;  // libcurl keeps these bytes and offers them again after the pause
      return CURL_WRITEFUNC_PAUSE;
    }
    x->decoder_->feed(std::string_view(data, n));
    x->pump();
    return n;
  }

  Error retime(const ClientRequest& req, const ClientOptions& opts) {
    auto limit = opts.timeout;
    if (req.deadline)
      limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*req.deadline -
                                                                                    std::chrono::steady_clock::now()));
    if (limit.count() < 1) return Error::make("the deadline has passed");
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    return {};
  }

  CurlMulti* m_;
  std::string key_;
  bool reusable_ = false;  // the handle went through a transfer and may serve the next
  std::shared_ptr<ExchangeEvents> events_;
  std::shared_ptr<AsyncCurlExchange> self_;  // while libcurl knows this exchange
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE]{};
  HeadParser head_;
  std::unique_ptr<ContentDecoder> decoder_;
  Error decodeErr_;
  char out_[kDecodeBuffer];
  bool added_ = false;
  bool waiting_ = false, paused_ = false, done_ = false, cancelled_ = false, inPump_ = false;
  CURLcode result_ = CURLE_OK;
};

bool CurlMulti::add(AsyncCurlExchange* x, CURL* e) {
  curl_easy_setopt(e, CURLOPT_PRIVATE, x);
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) return false;
  exchanges_.insert(x);
  return true;
}

void CurlMulti::remove(AsyncCurlExchange* x, CURL* e) {
  exchanges_.erase(x);
  if (multi_) curl_multi_remove_handle(multi_, e);
}

void CurlMulti::act(curl_socket_t fd, int events) {
  if (!multi_) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* p = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
    CURLcode result = msg->data.result;
    auto* x = static_cast<AsyncCurlExchange*>(p);
    if (x && exchanges_.count(x)) {
      auto keep = x->shared_from_this();  // onDone lets libcurl's reference go
      x->onDone(result);
    }
  }
}

void CurlMulti::close() {
  while (!exchanges_.empty()) (*exchanges_.begin())->orphan();
  for (auto& e : idleEasy_) freeEasy(e);
  idleEasy_.clear();
  timer_.cancel();
  while (!socks_.empty()) drop(socks_.begin());
  if (multi_) curl_multi_cleanup(multi_);  // closes the cached connections
  multi_ = nullptr;
}

class CurlClient final : public HttpsClient {
 public:
  explicit CurlClient(ClientOptions options) : options_(std::move(options)), pool_(std::make_shared<SlotPool>()) {
    proxy_ = envFirst("HTTPS_PROXY", "https_proxy");
    if (envSet("NO_PROXY", "no_proxy")) noProxy_ = envFirst("NO_PROXY", "no_proxy");
  }

  Result<std::unique_ptr<ClientResponse>> send(ClientRequest& req) override {
    if (Error e = curllib::load()) return e;
    auto slot = pool_->acquire();
    if (slot.err) return slot.err;
    auto x = std::make_unique<Exchange>(pool_, slot.value);
    if (auto err = x->start(req, options_, proxy_, noProxy_)) return err;
    return std::unique_ptr<ClientResponse>(std::move(x));
  }

  void closeIdleConnections() override {
    pool_->closeIdle();
    std::vector<CurlMulti*> multis;
    {
      std::lock_guard lock(mu_);
      multis.assign(multis_.begin(), multis_.end());
    }
    // An io_context that no longer runs (its server has closed) is only touched here.
    for (CurlMulti* m : multis)
      if (m->io().stopped()) m->closeIdle();
    std::vector<asio::io_context*> ios;
    {
      std::lock_guard lock(mu_);
      ios.assign(tlsIos_.begin(), tlsIos_.end());
    }
    for (auto* io : ios)
      if (io->stopped()) tls::closeIdle(*io);
  }

  bool canStart() const override { return true; }

  std::shared_ptr<AsyncExchange> start(asio::io_context& io, const ClientRequest& req,
                                       std::shared_ptr<ExchangeEvents> events) override {
    // Without a proxy a GET goes on the io_context's own connections; a tunnel through a
    // proxy is libcurl's.
    if (proxy_.empty() && tls::serves(req)) {
      {
        std::lock_guard lock(mu_);
        tlsIos_.insert(&io);
      }
      return tls::start(io, req, options_, std::move(events));
    }
    auto& m = asio::use_service<CurlMulti>(static_cast<asio::execution_context&>(io));
    {
      std::lock_guard lock(mu_);
      multis_.insert(&m);
    }
    auto x = std::make_shared<AsyncCurlExchange>(m, std::move(events));
    if (x->start(req, options_, proxy_, noProxy_)) return nullptr;
    return x;
  }

 private:
  ClientOptions options_;
  std::shared_ptr<SlotPool> pool_;
  std::string proxy_;
  std::optional<std::string> noProxy_;
  std::mutex mu_;
  std::set<CurlMulti*> multis_;         // every one this client used (they live as long as their io_context)
  std::set<asio::io_context*> tlsIos_;  // idem, for exchanges without libcurl
};

}  // namespace

// libcurl is loaded, and initialised, by the first exchange (curl-library.h).
std::unique_ptr<HttpsClient> newHttpsClient(const ClientOptions& options) {
  return std::make_unique<CurlClient>(options);
}

}  // namespace qs
