// studio-serve: the test and benchmark host. Opens a studio for the data folder given as
// argument, prints studio.url as the first line of standard output, serves until standard
// input closes or SIGTERM arrives, then calls studio.close() and exits 0.
//
//   studio-serve DATA_FOLDER [--site ORIGIN] [--ca FILE]
//
// With QUARRO_STUDIO_PROFILE set to a file name, the time each request spends in each
// stage is collected and written to that file as JSON at exit (bench/mesh-proxy.mjs).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "stage-profile.h"
#include "studio.h"

namespace {

volatile std::sig_atomic_t gotSignal = 0;
std::mutex mu;
std::condition_variable cv;
bool inputClosed = false;

extern "C" void onSignal(int) { gotSignal = 1; }

int usage() {
  std::fprintf(stderr, "usage: studio-serve DATA_FOLDER [--site ORIGIN] [--ca FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dataFolder;
  qs::StudioOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--site" || a == "--ca") && i + 1 < argc) {
      (a == "--site" ? options.siteOrigin : options.caFile) = argv[++i];
    } else if (a.rfind("--site=", 0) == 0) {
      options.siteOrigin = a.substr(7);
    } else if (a.rfind("--ca=", 0) == 0) {
      options.caFile = a.substr(5);
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return usage();
    } else if (dataFolder.empty()) {
      dataFolder = a;
    } else {
      return usage();
    }
  }
  if (dataFolder.empty()) return usage();

  const char* profileFile = std::getenv("QUARRO_STUDIO_PROFILE");
  if (profileFile && *profileFile) qs::stages::enable();

  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);

  auto opened = qs::openStudio(dataFolder, options);
  if (!opened) {
    std::fprintf(stderr, "studio-serve: %s\n", opened.err.message().c_str());
    return 1;
  }
  auto studio = std::move(opened.value);
  std::printf("%s\n", studio->url.c_str());
  std::fflush(stdout);

  // Standard input is read to its end on a thread of its own.
  std::thread([] {
    char buf[4096];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    std::lock_guard lock(mu);
    inputClosed = true;
    cv.notify_all();
  }).detach();

  {
    std::unique_lock lock(mu);
    while (!inputClosed && !gotSignal) cv.wait_for(lock, std::chrono::milliseconds(50));
  }

  studio->close();
  if (qs::stages::enabled()) {
    if (std::FILE* f = std::fopen(profileFile, "w")) {
      std::fprintf(f, "%s\n", qs::stages::report().c_str());
      std::fclose(f);
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // close() has waited for the handlers; the stdin reader is not waited for.
  std::_Exit(0);
}
