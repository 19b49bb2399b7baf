// The HTTPS client on WinHTTP, in asynchronous mode so that the total time-out and the
// page's cancellation can end an exchange at any point. A request body is read whole
// (its caller caps it) and sent with its length: Wine's WinHTTP cannot send a chunked
// body, and a declared length lets the same path run on Windows and under Wine. Also: every step waits for its
// completion, the deadline or the stop request, and a step that cannot finish in time
// closes the request handle. The session keeps WinHTTP's connection pool; WinHTTP's own
// cookie store, redirects and authentication are switched off, and gzip is undone here
// so the bytes the caller counts are decoded bytes on every Windows version.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
#include "content-decoding.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "https-client.h"
#include "text.h"
#include "windows-text.h"

namespace qs {
namespace {

using Clock = std::chrono::steady_clock;
// Handed to WinHttpOpen, so it applies to whatever is sent on a session.
constexpr const wchar_t* kUserAgent = L"QuarroStudio/1.0";
// Size of the buffer in Completion and of zIn_, and so the upper limit for a single WinHTTP read
// or write. The clamps in writeAll and rawRead depend on it.
constexpr std::size_t kIoBuffer = 64 * 1024;
// Request bodies come capped by their callers (at most 1800000 bytes); this only keeps an
// uncapped stream from taking all memory.
constexpr std::size_t kMaxUpload = 16 * 1024 * 1024;

// Builds the message for a failed WinHTTP call. The module handle goes along because the texts for
// WinHTTP's own codes live in winhttp.dll, not in the system message table. The time-out code gets
// a fixed wording, since step also reports its own expired deadline with it.
Error winhttpError(const std::string& what, DWORD code) {
  static HMODULE module = GetModuleHandleW(L"winhttp.dll");
  std::string text = code == ERROR_WINHTTP_TIMEOUT ? std::string("timed out") : win::systemMessage(code, module);
  return Error::make("HTTPS exchange failed: " + what + ": " + text + " (" + std::to_string(code) + ")");
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 0x7F would give.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first variable that exists wins, even if it is empty: an empty a hides a filled b. If
// neither is set the result is an empty string, so a caller that must tell unset from empty asks
// envSet.
std::string envFirst(const char* a, const char* b) {
  if (const char* v = std::getenv(a)) return v;
  if (const char* v = std::getenv(b)) return v;
  return {};
}

bool envSet(const char* a, const char* b) { return std::getenv(a) || std::getenv(b); }

// ---- Proxy from the environment -------------------------------------------------------

struct ProxySetting {
  // Already has a port when parseProxy fills it in, because ":80" is appended where the variable
  // gives none.
  std::wstring server;  // "host:port"; empty: no proxy
  std::wstring user, password;
  // Kept instead of raised, because the proxy is parsed in a constructor. Exchange::start returns
  // it before it opens a connection.
  Error err;  // a proxy variable that cannot be used
};

ProxySetting parseProxy(const std::string& value) {
  ProxySetting p;
  std::string v(text::trim(value, text::kWhitespace));
  if (v.empty()) return p;
  auto scheme = v.find("://");
  if (scheme != std::string::npos) {
    std::string s = lower(v.substr(0, scheme));
    // This is the scheme for talking to the proxy itself, not to the site. A value with no "://"
    // is accepted as a plain host.
    if (s != "http") {
      p.err = Error::make("HTTPS exchange failed: unsupported proxy scheme \"" + s + "\"");
      return p;
    }
    v = v.substr(scheme + 3);
  }
  v = v.substr(0, v.find('/'));
  // The last '@' separates credentials from host, so a password with a raw '@' in it still splits
  // correctly.
  auto at = v.rfind('@');
  if (at != std::string::npos) {
    std::string info = v.substr(0, at);
    v = v.substr(at + 1);
    // The split comes before percent-decoding, so an encoded colon stays inside the user name or
    // password. With no colon the whole text is the user name: substr(0, npos) takes all of it.
    auto colon = info.find(':');
    p.user = win::widen(*text::percentDecode(info.substr(0, colon), {.keepMalformed = true}));
    if (colon != std::string::npos)
      p.password = win::widen(*text::percentDecode(info.substr(colon + 1), {.keepMalformed = true}));
  }
  if (v.empty()) {
    p.err = Error::make("HTTPS exchange failed: the proxy variable names no host");
    return p;
  }
  // A proxy without a port is reached on the usual HTTP proxy port.
  bool hasPort =
      v.back() != ']' && v.find(':', v.find(']') == std::string::npos ? 0 : v.find(']')) != std::string::npos;
  // A colon counts as a port separator only after a closing bracket, if there is one. "[::1]:3128"
  // is kept as it is, "[::1]" becomes "[::1]:80" and "proxy.lan" becomes "proxy.lan:80".
  p.server = win::widen(hasPort ? v : v + ":80");
  return p;
}

bool parseIPv4(const std::string& s, std::uint32_t& out) {
  std::uint32_t v = 0;
  int parts = 0;
  std::size_t i = 0;
  // The bound includes s.size() so that a trailing dot yields one more, empty part and is refused:
  // "10.0.0." fails here instead of passing as three parts.
  while (i <= s.size()) {
    std::size_t j = s.find('.', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    // The limit of three digits also keeps std::stoi from overflowing.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    int n = std::stoi(part);
    if (n > 255) return false;
    v = (v << 8) | static_cast<std::uint32_t>(n);
    ++parts;
    i = j + 1;
    if (j == s.size()) break;
  }
  if (parts != 4) return false;
  out = v;
  return true;
}

// NO_PROXY: comma-separated names ("example.com" and ".example.com" match the domain and
// every name under it), addresses, IPv4 ranges ("10.0.0.0/8"), an optional ":port", or
// "*" for every host.
bool bypassesProxy(const std::string& noProxy, std::string host, int port) {
  // Names are compared without regard to case, so host and entries are both lowered.
  host = lower(host);
  // The brackets of an IPv6 literal come off here and again on each entry, so "[::1]" and "::1"
  // compare equal.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::stringstream list(noProxy);
  std::string entry;
  while (std::getline(list, entry, ',')) {
    entry = lower(std::string(text::trim(entry, text::kWhitespace)));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An optional port after the last ':' (not inside an IPv6 address).
    int entryPort = 0;
    auto colon = entry.rfind(':');
    // Only a single colon can introduce a port. An entry with several is taken as an IPv6 address
    // and left whole.
    if (colon != std::string::npos && entry.find(':') == colon) {
      std::string p = entry.substr(colon + 1);
      if (!p.empty() && p.find_first_not_of("0123456789") == std::string::npos && p.size() <= 5)
        entryPort = std::stoi(p);
      entry = entry.substr(0, colon);
    }
    if (entry.size() > 1 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    // An entry with a port applies to that port only: "example.com:8443" does not exempt a request
    // to port 443. An entryPort of 0 stands for any port.
    if (entryPort && entryPort != port) continue;
    auto slash = entry.find('/');
    std::uint32_t hostIp = 0, net = 0;
    if (slash != std::string::npos) {
      std::string bits = entry.substr(slash + 1);
      if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos) continue;
      int n = std::stoi(bits);
      // A range can match only a host written as an IPv4 address. Names are not resolved, so for a
      // host name the entry is skipped.
      if (n > 32 || !parseIPv4(entry.substr(0, slash), net) || !parseIPv4(host, hostIp)) continue;
      std::uint32_t mask = n == 0 ? 0 : 0xFFFFFFFFu << (32 - n);
      if ((hostIp & mask) == (net & mask)) return true;
      continue;
    }
    // "*.example.com" turns into ".example.com" and then "example.com", so the star form also
    // matches the bare domain.
    if (entry.rfind("*.", 0) == 0) entry = entry.substr(1);
    if (entry.front() == '.') entry = entry.substr(1);
    if (entry.empty()) continue;
    if (host == entry) return true;
    // The character before the suffix must be a dot. For "api.example.com" against "example.com"
    // that is index 15 - 11 - 1 = 3, a dot, so it matches; "notexample.com" has a 't' there and
    // does not.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

// ---- One exchange ---------------------------------------------------------------------

// What the WinHTTP callback and the waiting thread share. It lives until WinHTTP has
// closed the request handle, so a completion that arrives after a give-up still finds
// its buffer.
struct Completion {
  // Guards the flags and counts below. The buffer is not locked: it belongs to WinHTTP from the
  // start of a read or write until its completion, and to the waiting thread otherwise.
  std::mutex mu;
  std::condition_variable cv;
  // Tells the waiter that the current step has ended, well or badly; error says which. step clears
  // done, error and bytes before each start.
  bool done = false;
  DWORD error = 0;
  DWORD bytes = 0;
  // Unlike done, this is not cleared between steps, so a cancellation between two steps ends the
  // next one.
  bool cancelled = false;
  bool closed = false;
  // WinHTTP reads from and writes to this memory after the call has returned, so it must live here
  // and not in Exchange, which may be destroyed while an operation is pending.
  char buffer[kIoBuffer];
};

// The heap object whose address WinHTTP carries as its context value. It holds one reference to
// the Completion, independent of the Exchange.
struct Holder {
  std::shared_ptr<Completion> c;
};

// Runs on whichever thread WinHTTP picks, possibly the one making the call. It records the result
// under the lock and wakes the waiter.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  // Session and connection handles carry no context, so their notifications end here.
  if (!context) return;
  auto* holder = reinterpret_cast<Holder*>(context);
  // Our own reference keeps the mutex and condition variable alive until the function returns,
  // even when the holder is deleted at its end.
  std::shared_ptr<Completion> c = holder->c;
  {
    std::lock_guard lock(c->mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        c->done = true;
        break;
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        c->done = true;
        // The two completions report their size differently: a write passes a pointer to the
        // count, while a read passes the buffer as info and the count as infoLength.
        c->bytes = info ? *static_cast<DWORD*>(info) : 0;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        c->done = true;
        c->bytes = infoLength;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
        c->done = true;
        c->error = r ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        break;
      }
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        c->closed = true;
        break;
      default:
        // Other notifications complete no step, so they return without waking the waiter.
        return;
    }
  }
  c->cv.notify_all();
  // The closing notification is the last one for a handle, so nothing can use the context
  // afterwards.
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) delete holder;
}

// A session handle shared by the exchanges that were started on it; replacing it drops
// its idle connections once the last of them is done.
struct Session {
  HINTERNET h = nullptr;
  ~Session() {
    if (h) WinHttpCloseHandle(h);
  }
};

// One request and its response, which also serves as its own body reader, so the body lives
// exactly as long as the response. start must succeed before read is called, since it creates the
// decoder. Steps must run one at a time: they share a single done flag and a single buffer.
class Exchange final : public ClientResponse, public http::BodyReader {
 public:
  Exchange(std::shared_ptr<Session> session, Clock::time_point deadline)
      : session_(std::move(session)), deadline_(deadline), c_(std::make_shared<Completion>()) {}

  ~Exchange() override {
    // Unregistering first waits for a Wake running on another thread, so no cancellation arrives
    // during the teardown. The request is then closed before its connection, and the session
    // reference is released last.
    stopWatch_.reset();
    closeRequest();
    if (connect_) WinHttpCloseHandle(connect_);
  }

  http::BodyReader& body() override { return *this; }

  Error start(ClientRequest& req, const ProxySetting& proxy, const std::optional<std::string>& noProxy) {
    // Not owned. The reader must stay valid while start runs; readUpload drains it there.
    upload_ = req.body;
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks WinHttpCrackUrl to point into the given string. The
    // parts therefore depend on url staying alive and are not terminated, so they are copied with
    // explicit lengths.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    std::wstring url = win::widen(req.url);
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), DWORD(url.size()), 0, &parts))
      return Error::make("HTTPS exchange failed: invalid address " + req.url);
    if (parts.nScheme != INTERNET_SCHEME_HTTPS) return Error::make("HTTPS exchange failed: not an https address");
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    // The extra information holds the query, so the path "/a" and "?b=1" join to "/a?b=1".
    std::wstring target = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                          std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    // A line break in a name or value would start a new header line when the block is joined
    // below. The explicit length 3 is needed because the zero byte would otherwise end the
    // literal. Names and values are checked before any handle is opened.
    for (const auto& [k, v] : req.header.all())
      if (k.empty() || (k + v).find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return Error::make("HTTPS exchange failed: invalid header field " + k);
    if (proxy.err) return proxy.err;

    connect_ = WinHttpConnect(session_->h, host.c_str(), parts.nPort, 0);
    if (!connect_) return winhttpError("connect", GetLastError());
    std::wstring method = win::widen(req.method);
    request_ = WinHttpOpenRequest(connect_, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (!request_) return winhttpError("open request", GetLastError());
    // Once the context option is set, the holder belongs to onStatus, which deletes it when the
    // request handle closes. If setting it fails, no callback will see the pointer and it must be
    // deleted here.
    auto* holder = new Holder{c_};
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      delete holder;
      return winhttpError("context", GetLastError());
    }

    DWORD off = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request_, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);

    std::string authority(text::trim(win::narrow(host), text::kWhitespace));
    // The session has no proxy, so choosing one is done per request, and an exempted host simply
    // goes direct.
    if (!proxy.server.empty() && !(noProxy && bypassesProxy(*noProxy, authority, parts.nPort))) {
      WINHTTP_PROXY_INFO info{};
      info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      info.lpszProxy = const_cast<wchar_t*>(proxy.server.c_str());
      if (!WinHttpSetOption(request_, WINHTTP_OPTION_PROXY, &info, sizeof info))
        return winhttpError("proxy", GetLastError());
      if (!proxy.user.empty()) {
        WinHttpSetOption(request_, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(proxy.user.c_str()),
                         DWORD(proxy.user.size()));
        WinHttpSetOption(request_, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(proxy.password.c_str()),
                         DWORD(proxy.password.size()));
      }
    }

    // A request can shorten the client's time limit but not extend it.
    if (req.deadline && *req.deadline < deadline_) deadline_ = *req.deadline;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    // WinHTTP takes a time-out of 0 as unlimited, so a remainder that rounds down to 0, such as
    // 0.4 ms, must be refused here. The upper clamp keeps the value positive as an int.
    if (left < 1) return Error::make("the deadline has passed");
    int ms = static_cast<int>(std::min<long long>(left, 0x7FFFFFFF));
    WinHttpSetTimeouts(request_, ms, ms, ms, ms);

    std::wstring headers;
    for (const auto& [k, v] : req.header.all()) headers += win::widen(k) + L": " + win::widen(v) + L"\r\n";
    headers += L"Accept-Encoding: gzip\r\n";

    // If the stop was already requested, the callback runs inside this constructor, and the first
    // step then ends as cancelled.
    if (req.cancel.stop_possible()) stopWatch_.emplace(req.cancel, Wake{c_});
    if (upload_)
      if (Error e = readUpload()) return e;

    // The total length passed here announces the body, so writeAll must afterwards deliver exactly
    // uploadData_.size() bytes. The headers string is declared outside the lambda and outlives the
    // whole step.
    if (Error e = step("send", [&] {
          return WinHttpSendRequest(request_, headers.c_str(), DWORD(headers.size()), WINHTTP_NO_REQUEST_DATA, 0,
                                    DWORD(uploadData_.size()), 0);
        }))
      return e;
    if (!uploadData_.empty())
      if (Error e = writeAll(uploadData_.data(), uploadData_.size())) return e;
    if (Error e = step("receive", [&] { return WinHttpReceiveResponse(request_, nullptr); })) return e;
    return readHead();
  }

  Result<std::size_t> read(char* buf, std::size_t n) override {
    // Answered before anything else, because a result of 0 for a non-empty buffer means the end of
    // the body.
    if (n == 0) return std::size_t{0};
    // Errors stick: after a failure each further non-empty read returns the same error instead of
    // touching the request again.
    if (failed_) return failed_;
    // Decode from raw reads until some decoded bytes come out or the body ends.
    for (;;) {
      // Decoded bytes still waiting are handed out first; zIn_ is refilled only when the decoder
      // has none. One raw read can yield no output, for instance when it holds only part of a gzip
      // header, hence the loop.
      auto got = decoder_->pull(buf, n);
      if (got.err) return fail(Error::wrap("HTTPS exchange failed: ", got.err));
      if (got.value > 0) return got.value;
      auto r = rawRead(zIn_, sizeof zIn_);
      if (r.err) return r.err;
      if (r.value == 0) {
        // The raw body has ended, and the decoder decides whether that was a proper end. A gzip
        // stream cut short is reported as an error, not as a shorter body.
        if (Error cut = decoder_->finish()) return fail(Error::wrap("HTTPS exchange failed: ", cut));
        return std::size_t{0};
      }
      decoder_->feed(std::string_view(zIn_, r.value));
    }
  }

 private:
  struct Wake {
    std::shared_ptr<Completion> c;
    void operator()() const {
      {
        // The flag is set under the lock so that the wake-up cannot fall between the waiter's
        // check of the flag and its going to sleep.
        std::lock_guard lock(c->mu);
        c->cancelled = true;
      }
      c->cv.notify_all();
    }
  };

  Error fail(Error e) {
    failed_ = e;
    return e;
  }

  // Starts one asynchronous step and waits for its completion, the deadline or the
  // cancellation. Giving up closes the request handle.
  template <class Start>
  Error step(const char* what, Start start) {
    {
      // The reset must come before start: the completion may arrive on another thread before start
      // has even returned, and clearing done afterwards would lose it.
      std::lock_guard lock(c_->mu);
      c_->done = false;
      c_->error = 0;
      c_->bytes = 0;
    }
    // An immediate refusal brings no completion, so waiting for one would last until the deadline.
    if (!start()) return fail(winhttpError(what, GetLastError()));
    std::unique_lock lock(c_->mu);
    c_->cv.wait_until(lock, deadline_, [&] { return c_->done || c_->cancelled; });
    // Cancellation wins over a completion that arrived at the same time.
    if (c_->done && !c_->cancelled) {
      if (c_->error) return fail(winhttpError(what, c_->error));
      return {};
    }
    bool cancelled = c_->cancelled;
    // Closing the handle can run onStatus, which takes the same mutex, so the lock must be
    // released first.
    lock.unlock();
    closeRequest();
    return fail(cancelled ? Error::make("the exchange was cancelled") : winhttpError(what, ERROR_WINHTTP_TIMEOUT));
  }

  void closeRequest() {
    if (!request_) return;
    WinHttpCloseHandle(request_);
    // The null marks the request as ended: a second closeRequest does nothing, and rawRead refuses
    // to start.
    request_ = nullptr;
  }

  Error writeAll(const char* data, std::size_t n) {
    while (n > 0) {
      DWORD chunk = static_cast<DWORD>(std::min(n, kIoBuffer));
      // The copy into the shared buffer keeps the bytes valid for WinHTTP even if the step is
      // given up and uploadData_ is destroyed. A body of 150000 bytes goes out in pieces of 65536,
      // 65536 and 18928.
      std::memcpy(c_->buffer, data, chunk);
      if (Error e = step("send body", [&] { return WinHttpWriteData(request_, c_->buffer, chunk, nullptr); })) return e;
      DWORD put = c_->bytes;
      // A zero count would loop forever, and a count above the piece would make n wrap around. A
      // smaller count is fine: the rest goes out in the next round.
      if (put == 0 || put > chunk) return fail(Error::make("HTTPS exchange failed: send body: no progress"));
      data += put;
      n -= put;
    }
    return {};
  }

  // The whole (caller-capped) request body, before anything is sent: a body that fails
  // while it is read then never reaches the site at all, not even in part.
  Error readUpload() {
    std::vector<char> buf(kIoBuffer);
    for (;;) {
      auto r = upload_->read(buf.data(), buf.size());
      if (r.err) return fail(Error::wrap("request body: ", r.err));
      if (r.value == 0) return {};
      // Checked before appending, so the string stays within the limit. A body of exactly
      // kMaxUpload bytes still passes.
      if (uploadData_.size() + r.value > kMaxUpload) return fail(Error::make("request body: body too large"));
      uploadData_.append(buf.data(), r.value);
    }
  }

  Error readHead() {
    DWORD code = 0, size = sizeof code;
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
      return fail(winhttpError("status", GetLastError()));
    status = static_cast<int>(code);
    DWORD bytes = 0;
    // The first call passes no buffer and is expected to fail, leaving the needed size in bytes.
    // That size is in bytes, not characters, hence the division by sizeof(wchar_t) for the string.
    WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return fail(winhttpError("headers", GetLastError()));
    std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &bytes,
                             WINHTTP_NO_HEADER_INDEX))
      return fail(winhttpError("headers", GetLastError()));
    // After success bytes no longer counts the terminator, so this cuts off the padding.
    raw.resize(bytes / sizeof(wchar_t));
    std::string text = win::narrow(raw);
    std::size_t pos = text.find("\r\n");  // after the status line
    std::vector<std::pair<std::string, std::string>> fields;
    // pos stands on the line break before the next field. The block ends with an empty line, which
    // is skipped, and the loop stops when no further break or text follows.
    while (pos != std::string::npos && pos + 2 < text.size()) {
      std::size_t start = pos + 2;
      std::size_t end = text.find("\r\n", start);
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      pos = end;
      if (line.empty()) continue;
      if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {  // obsolete line folding
        // A line starting with a blank continues the previous field: "X-A: one" followed by " two"
        // gives the value "one two".
        fields.back().second += " " + std::string(text::trim(line, text::kWhitespace));
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      fields.emplace_back(text::trim(std::string_view(line).substr(0, colon), text::kWhitespace),
                          text::trim(std::string_view(line).substr(colon + 1), text::kWhitespace));
    }
    // Gathered in the order received, since stacked codings must be undone in the reverse of the
    // order they were applied.
    std::vector<std::string> codings;
    for (auto& [k, v] : fields)
      if (http::equalFold(k, "Content-Encoding")) codings.push_back(v);
    auto d = ContentDecoder::make(codings);
    // A coding the decoder cannot be made for fails the exchange here, before the caller gets a
    // response.
    if (d.err) return fail(Error::wrap("HTTPS exchange failed: ", d.err));
    decoder_ = std::move(d.value);
    for (auto& [k, v] : fields) {
      // A decoded body has neither the coding nor the coded length.
      if (!decoder_->passthrough() && (http::equalFold(k, "Content-Encoding") || http::equalFold(k, "Content-Length")))
        continue;
      header.add(k, v);
    }
    return {};
  }

  Result<std::size_t> rawRead(char* buf, std::size_t n) {
    // Further reads after the end return 0 again without another WinHTTP call.
    if (rawDone_) return std::size_t{0};
    if (!request_) return fail(Error::make("HTTPS exchange failed: the exchange has ended"));
    DWORD want = static_cast<DWORD>(std::min(n, kIoBuffer));
    // Reads into the shared buffer and copies afterwards. Given the caller's memory directly, a
    // late completion could write into it after the read was given up.
    if (Error e = step("read", [&] { return WinHttpReadData(request_, c_->buffer, want, nullptr); })) return e;
    DWORD got = c_->bytes;
    // A successful read of zero bytes is how WinHTTP signals the end of the body.
    if (got == 0) {
      rawDone_ = true;
      return std::size_t{0};
    }
    std::memcpy(buf, c_->buffer, std::min<std::size_t>(got, want));
    return std::size_t{std::min<std::size_t>(got, want)};
  }

  std::shared_ptr<Session> session_;
  // One point in time for the whole exchange, so time spent by the caller between body reads
  // counts too.
  Clock::time_point deadline_;
  std::shared_ptr<Completion> c_;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  http::BodyReader* upload_ = nullptr;
  std::string uploadData_;
  // Optional because a stop_callback registers on construction and cannot be moved; it is built in
  // place, and only if the request can be cancelled.
  std::optional<std::stop_callback<Wake>> stopWatch_;
  Error failed_;
  bool rawDone_ = false;
  std::unique_ptr<ContentDecoder> decoder_;
  char zIn_[kIoBuffer];
};

// Adds the certificate authority in `pemFile` to the current user's trusted roots, so
// that the system's own certificate check accepts a test site. Only tests pass a file.
Error trustTestAuthority(const std::string& pemFile) {
  std::ifstream in(std::filesystem::path(win::widen(pemFile)), std::ios::binary);
  if (!in) return Error::make("couldn't read the certificate file " + pemFile);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DWORD size = 0;
  // With no output buffer this call only checks the text and reports the decoded size; the second
  // call decodes.
  if (!CryptStringToBinaryA(pem.data(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
    return Error::make("the certificate file " + pemFile + " holds no certificate");
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.data(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                            nullptr))
    return Error::make("the certificate file " + pemFile + " holds no certificate");
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!root) return Error::make("couldn't open the user's root certificates: " + win::systemMessage(GetLastError()));
  // An identical certificate already in the store counts as success, so repeated runs with the
  // same file work.
  BOOL ok =
      CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_USE_EXISTING, nullptr);
  // Saved at once, because closing the store can overwrite the thread's last error.
  DWORD code = GetLastError();
  CertCloseStore(root, 0);
  if (!ok) return Error::make("couldn't trust " + pemFile + ": " + win::systemMessage(code));
  return {};
}

// Creates one Exchange per request on a shared session. Proxy settings and the test certificate
// are handled once, at construction, and a failure there is reported by send.
class WinHttpClient final : public HttpsClient {
 public:
  explicit WinHttpClient(ClientOptions options) : options_(std::move(options)) {
    proxy_ = parseProxy(envFirst("HTTPS_PROXY", "https_proxy"));
    if (envSet("NO_PROXY", "no_proxy")) noProxy_ = envFirst("NO_PROXY", "no_proxy");
    if (!options_.caFile.empty()) setupErr_ = trustTestAuthority(options_.caFile);
    session_ = openSession();
  }

  Result<std::unique_ptr<ClientResponse>> send(ClientRequest& req) override {
    // A failed certificate setup is permanent for this client: each send returns it.
    if (setupErr_) return setupErr_;
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mu_);
      // Covers both a session dropped by closeIdleConnections and one that failed to open, so a
      // failed open is tried again with the next request.
      if (!session_ || !session_->h) session_ = openSession();
      session = session_;
    }
    if (!session->h) return winhttpError("session", sessionErr_);
    // The time limit starts here and runs on after send returns, while the caller reads the body.
    // On failure the Exchange is destroyed, which closes its handles.
    auto x = std::make_unique<Exchange>(session, Clock::now() + options_.timeout);
    if (Error e = x->start(req, proxy_, noProxy_)) return e;
    return std::unique_ptr<ClientResponse>(std::move(x));
  }

  // A new session for the next exchanges; the old one and its idle connections close
  // when the exchanges still using it end.
  void closeIdleConnections() override {
    std::lock_guard lock(mu_);
    // Only the client's reference goes. An exchange in progress holds its own, and the next send
    // opens a new session.
    session_.reset();
  }

 private:
  std::shared_ptr<Session> openSession() {
    auto s = std::make_shared<Session>();
    // No proxy at this level; Exchange::start sets one where needed. The asynchronous flag is what
    // makes the calls in step return before their work is done.
    s->h = WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                       WINHTTP_FLAG_ASYNC);
    if (!s->h) {
      sessionErr_ = GetLastError();
      // On failure the caller gets a Session with a null handle, not a null pointer, and the
      // reason stays in sessionErr_.
      return s;
    }
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    // The option is refused as a whole if the system does not know one of the flags, so the second
    // attempt asks for TLS 1.2 alone.
    if (!WinHttpSetOption(s->h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // systems that know no TLS 1.3 flag
      WinHttpSetOption(s->h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    // Request handles inherit the callback, so it must be set before any are opened. The handle
    // notifications are needed as well as the completions: without the closing one, onStatus would
    // not free the holders.
    WinHttpSetStatusCallback(s->h, onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0);
    return s;
  }

  ClientOptions options_;
  ProxySetting proxy_;
  // Empty optional when neither variable is set, in which case start skips the bypass check.
  std::optional<std::string> noProxy_;
  Error setupErr_;
  // Guards session_, which send and closeIdleConnections may replace from different threads.
  std::mutex mu_;
  std::shared_ptr<Session> session_;
  DWORD sessionErr_ = 0;
};

}  // namespace

std::unique_ptr<HttpsClient> newHttpsClient(const ClientOptions& options) {
  return std::make_unique<WinHttpClient>(options);
}

}  // namespace qs
