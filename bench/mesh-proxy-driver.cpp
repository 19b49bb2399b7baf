// Load driver for bench/mesh-proxy.mjs: COUNT GETs from CLIENTS threads, each thread with
// its own kept-alive libcurl handle, so that the studio road and the direct road are
// measured with the same client. Each client's first request, which opens its
// connection, is not timed, and timing starts only when every client has connected, so
// that no timed request waits behind another client's TLS handshake. Prints the latencies in milliseconds, one per line.
//
//   mesh-proxy-driver COUNT CLIENTS CA_FILE HEADER URL...   (URLs are used in turn;
//   HEADER is "Name: value" or "-")
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: mesh-proxy-driver COUNT CLIENTS CA_FILE HEADER URL...\n");
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const int clients = std::atoi(argv[2]);
  const std::string ca = argv[3], header = argv[4];
  std::vector<std::string> urls(argv + 5, argv + argc);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::vector<double> times;
  std::vector<std::thread> threads;
  std::latch connected(clients);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      CURL* e = curl_easy_init();
      curl_slist* h = header == "-" ? nullptr : curl_slist_append(nullptr, header.c_str());
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
      curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
      // One untimed request per client opens its connection (and the studio's upstream one).
      curl_easy_setopt(e, CURLOPT_URL, urls[0].c_str());
      if (curl_easy_perform(e) != CURLE_OK) failed = true;
      connected.arrive_and_wait();
      for (int i; !failed && (i = next++) < count;) {
        curl_easy_setopt(e, CURLOPT_URL, urls[i % urls.size()].c_str());
        auto t0 = std::chrono::steady_clock::now();
        CURLcode rc = curl_easy_perform(e);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK || status != 200) {
          std::fprintf(stderr, "%s: %s, status %ld\n", urls[i % urls.size()].c_str(), curl_easy_strerror(rc), status);
          failed = true;
          break;
        }
        std::lock_guard lock(mu);
        times.push_back(ms);
      }
      curl_slist_free_all(h);
      curl_easy_cleanup(e);
    });
  }
  for (auto& t : threads) t.join();
  for (double t : times) std::printf("%.4f\n", t);
  return failed ? 1 : 0;
}
