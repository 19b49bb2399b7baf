// The account proxy under test: either an AccountConnection called directly (with a
// recording response writer) or the same calls sent through the real studio server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account_support.h"
#include "direct_proxy.h"
#include "fake_http.h"
#include "account-proxy.h"
#include "studio.h"

namespace qstest {

// Sends the calls through the real studio server (its gate and service route) over
// plain HTTP, as the page does. `cancel` aborts the call, closing the page's connection.
class ServerProxy {
 public:
  // mkdtemp replaces the X's of its argument in place, so the path is built in a writable string
  // first. A target is appended to base_ as it stands, so it must start with a slash: "/games" is
  // requested as "service/games" under the studio's own address.
  ServerProxy(const std::string& origin, const std::string& ca) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qs-account-XXXXXX").string();
    dataDir_ = mkdtemp(tmpl.data());
    qs::StudioOptions options;
    options.siteOrigin = origin;
    options.caFile = ca;
    auto opened = qs::openStudio(dataDir_, options);
    if (!opened) throw std::runtime_error("openStudio: " + opened.err.message());
    studio_ = std::move(opened.value);
    base_ = studio_->url + "service";
  }
  // The server stops before its data directory is removed, so it is not left running on deleted
  // files.
  ~ServerProxy() {
    close();
    std::filesystem::remove_all(dataDir_);
  }

  Reply call(const Call& c, std::stop_token cancel = {}) {
    Reply reply;
    CURL* e = curl_easy_init();
    std::string url = base_ + c.target;
    curl_slist* headers = curl_slist_append(nullptr, "X-Quarro-Studio: 1");
    bool hasType = false;
    for (auto& [k, v] : c.headers) {
      hasType |= qs::http::equalFold(k, "Content-Type");
      headers = curl_slist_append(headers, (k + ": " + v).c_str());
    }
    // An empty value makes libcurl drop its own Expect header, so a large upload does not pause
    // for a 100 Continue answer.
    headers = curl_slist_append(headers, "Expect:");
    // With a body set, libcurl would declare a form type by itself. Removing it lets a test send a
    // body that has no Content-Type at all.
    if (!hasType) headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // The empty string also overrides proxy settings from the environment, which could otherwise
    // divert these local calls.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // Longer than the studio's own 10 s limit on the site, so a stalled site shows up as the
    // studio's 502 and not as a time-out here.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    if (c.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    if (c.body) {
      // The explicit size allows zero bytes in the body. libcurl keeps only the pointer, so the
      // body of `c` must live until the transfer ends.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, c.body->data());
    }
    curl_easy_setopt(
        e, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* p) -> size_t {
          auto* r = static_cast<Reply*>(p);
          std::string line(d, s * n);
          // A status line starts a new header block, so fields of an interim answer are dropped
          // and the final answer's remain.
          if (line.starts_with("HTTP/")) r->header = {};
          auto colon = line.find(':');
          if (colon != std::string::npos) {
            auto v = line.substr(colon + 1);
            v.erase(0, v.find_first_not_of(' '));
            while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
            r->header.add(line.substr(0, colon), v);
          }
          return s * n;
        });
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(
        e, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* p) -> size_t {
          static_cast<Reply*>(p)->body.append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(
        e, CURLOPT_XFERINFOFUNCTION, +[](void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          // A non-zero result makes libcurl abort the transfer, which then counts as failed in
          // transferOk.
          return static_cast<std::stop_token*>(p)->stop_requested() ? 1 : 0;
        });
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &cancel);
    // A failed transfer still returns whatever status, headers and body had arrived, so a test can
    // tell a broken answer from one that never began. Without any answer the status is 0.
    reply.transferOk = curl_easy_perform(e) == CURLE_OK;
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
    curl_easy_cleanup(e);
    curl_slist_free_all(headers);
    return reply;
  }

  // studio.close(): stops the server, then closes the account connection.
  void close() {
    // The flag lets a test close early and the destructor close again without a second shutdown.
    if (studio_ && !closed_) studio_->close();
    closed_ = true;
  }

 private:
  std::string dataDir_;
  std::unique_ptr<qs::Studio> studio_;
  std::string base_;
  bool closed_ = false;
};

}  // namespace qstest
