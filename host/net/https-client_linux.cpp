// The HTTPS client on libcurl. Each exchange runs on the caller's thread: send() drives
// the transfer until the response head has arrived, and the response body's read()
// drives it further, so nothing runs in the background and no thread can outlive an
// exchange. Every slot is a multi handle with one easy handle; the multi handle keeps
// the connection cache, so a slot returned to the pool keeps its connection alive for
// the next exchange.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "https-client.h"
#include "stage-profile.h"
#include "text.h"

namespace qs {
namespace {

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
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A cancelled or timed-out exchange must not wait for a name lookup that hangs: the
    // resolver thread is left to end by itself instead of being joined.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    errbuf_[0] = 0;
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
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*req.deadline - std::chrono::steady_clock::now());
      limit = std::min(limit, left);
    }
    if (limit.count() < 1) return Error::make("the deadline has passed");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));

    bool hasContentType = false;
    for (const auto& [k, v] : req.header.all()) {
      if (http::equalFold(k, "Content-Type")) hasContentType = true;
      headers_ = curl_slist_append(headers_, (k + ": " + v).c_str());
    }
    headers_ = curl_slist_append(headers_, "Expect:");                             // no 100-continue round trip
    if (!hasContentType) headers_ = curl_slist_append(headers_, "Content-Type:");  // curl's form default
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

    if (req.body) {
      // Unknown length: sent chunked while it is read.
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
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
    if (auto err = drive([this] { return headDone_; })) return err;
    if (!headDone_) return Error::make("HTTPS exchange failed: no response");
    if (stages::current()) profileHead(began);
    return {};
  }

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    if (pending_.size() == pendingPos_) {
      if (auto err = drive([this] { return pending_.size() > pendingPos_; })) return err;
      if (pending_.size() == pendingPos_) return std::size_t{0};  // complete
    }
    std::size_t k = std::min(n, pending_.size() - pendingPos_);
    std::copy_n(pending_.data() + pendingPos_, k, buf);
    pendingPos_ += k;
    if (pendingPos_ == pending_.size()) {
      pending_.clear();
      pendingPos_ = 0;
      if (paused_) {
        paused_ = false;
        curl_easy_pause(slot_.easy, CURLPAUSE_CONT);  // may hand over data at once
      }
    }
    return k;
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
        if (result_ != CURLE_OK) return transferError();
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

  Error transferError() const {
    if (result_ == CURLE_ABORTED_BY_CALLBACK && uploadErr_) return Error::wrap("request body: ", uploadErr_);
    std::string msg = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
    if (headTooLarge_) msg = "response head too large";
    return Error::make("HTTPS exchange failed: " + msg);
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
    x->headBytes_ += n;
    if (x->headBytes_ > kMaxHeadBytes) {
      x->headTooLarge_ = true;
      return 0;
    }
    if (x->headDone_) return n;  // trailers after the body
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new head (an interim 1xx answer came before): start over.
      x->fields_.clear();
      auto sp = line.find(' ');
      x->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return n;
    }
    std::string t(text::trim(line, text::kWhitespace));
    if (t.empty()) {
      if (x->status >= 200) {
        for (auto& [k, v] : x->fields_) x->header.add(k, v);
        x->headDone_ = true;
      }
      return n;
    }
    if (line[0] == ' ' || line[0] == '\t') {  // obsolete line folding continues the previous field
      if (!x->fields_.empty()) x->fields_.back().second += " " + t;
      return n;
    }
    auto colon = t.find(':');
    if (colon == std::string::npos) return n;
    x->fields_.emplace_back(text::trim(std::string_view(t).substr(0, colon), text::kWhitespace),
                            text::trim(std::string_view(t).substr(colon + 1), text::kWhitespace));
    return n;
  }

  static size_t onWrite(char* data, size_t size, size_t nmemb, void* self) {
    auto* x = static_cast<Exchange*>(self);
    size_t n = size * nmemb;
    if (x->cancelled_.load()) return 0;
    if (x->pending_.size() - x->pendingPos_ >= kBodyBuffer) {
      x->paused_ = true;  // libcurl keeps these bytes and offers them again after the pause
      return CURL_WRITEFUNC_PAUSE;
    }
    x->pending_.append(data, n);
    return n;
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
  bool headDone_ = false;
  bool headTooLarge_ = false;
  std::size_t headBytes_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::string pending_;
  std::size_t pendingPos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

class CurlClient final : public HttpsClient {
 public:
  explicit CurlClient(ClientOptions options) : options_(std::move(options)), pool_(std::make_shared<SlotPool>()) {
    proxy_ = envFirst("HTTPS_PROXY", "https_proxy");
    if (envSet("NO_PROXY", "no_proxy")) noProxy_ = envFirst("NO_PROXY", "no_proxy");
  }

  Result<std::unique_ptr<ClientResponse>> send(ClientRequest& req) override {
    auto slot = pool_->acquire();
    if (slot.err) return slot.err;
    auto x = std::make_unique<Exchange>(pool_, slot.value);
    if (auto err = x->start(req, options_, proxy_, noProxy_)) return err;
    return std::unique_ptr<ClientResponse>(std::move(x));
  }

  void closeIdleConnections() override { pool_->closeIdle(); }

 private:
  ClientOptions options_;
  std::shared_ptr<SlotPool> pool_;
  std::string proxy_;
  std::optional<std::string> noProxy_;
};

}  // namespace

std::unique_ptr<HttpsClient> newHttpsClient(const ClientOptions& options) {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) return nullptr;
  return std::make_unique<CurlClient>(options);
}

}  // namespace qs
