// The preferences file lock across processes on Windows: a second process of this
// program holds the store's byte-range lock while the service answers.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "db.h"
#include "fake_http.h"
#include "studio.h"

namespace {

// The holder: with QS_PREFS_HOLD set, this program opens that store, says "held" and keeps
// the lock until its standard input closes.
const bool holder = [] {
  // This runs while globals are initialised, before main, so a holder process exits below without
  // starting the tests. In an ordinary run the variable is absent and the result is just false.
  const char* path = std::getenv("QS_PREFS_HOLD");
  if (!path) return false;
  auto db = qs::prefsdb::DB::open(path);
  // Exiting without writing closes the pipe, so the parent's read ends with nothing and held() is
  // false.
  if (!db) std::exit(2);
  DWORD n;
  // Sent after the open has succeeded, so a parent that has read it knows the lock is taken.
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "held", 4, &n, nullptr);
  char c;
  // Blocks until the parent closes its write end; the read then fails and the loop ends. Bytes
  // that do arrive are discarded.
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n) {
  }
  db.value->close();
  std::exit(0);
}();

// Starts this same executable as the lock holder. The constructor returns once the child has
// reported or failed, so held() is settled from then on.
class Holder {
 public:
  explicit Holder(const std::string& dbPath) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE outR, outW;
    CreatePipe(&inR_, &inW_, &sa, 0);
    CreatePipe(&outR, &outW, &sa, 0);
    // The child must not inherit the write end of its own input: with a copy open in itself, it
    // would never see that input close.
    SetHandleInformation(inW_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
    // The child receives this through the inherited environment. It is cleared again after the
    // start, so that later child processes don't become holders.
    SetEnvironmentVariableA("QS_PREFS_HOLD", dbPath.c_str());
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inR_;
    si.hStdOutput = outW;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // CreateProcessW may write to the command line, hence the mutable cmd.data(). TRUE passes on
    // the inheritable pipe ends.
    started_ = CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi_);
    SetEnvironmentVariableA("QS_PREFS_HOLD", nullptr);
    CloseHandle(inR_);
    // While the parent kept this write end, the read below would hang if the child died silently.
    CloseHandle(outW);
    // Four bytes at most go into eight zeroed ones, so the text stays terminated.
    char line[8] = {};
    DWORD n = 0;
    if (started_) ReadFile(outR, line, 4, &n, nullptr);
    CloseHandle(outR);
    held_ = std::string(line) == "held";
  }
  // Closing its input lets the holder release the lock and end.
  DWORD release() {
    if (inW_) CloseHandle(inW_);
    inW_ = nullptr;
    DWORD code = 99;
    if (started_) {
      WaitForSingleObject(pi_.hProcess, 10000);
      GetExitCodeProcess(pi_.hProcess, &code);
      CloseHandle(pi_.hProcess);
      CloseHandle(pi_.hThread);
      started_ = false;
    }
    return code;
  }
  // Ends the child even when a failed ASSERT leaves the test early, and before TearDown removes
  // the directory.
  ~Holder() { release(); }
  bool held() const { return held_; }

 private:
  HANDLE inR_ = nullptr, inW_ = nullptr;
  PROCESS_INFORMATION pi_{};
  bool started_ = false, held_ = false;
};

using qstest::Reply;
using qstest::StringBody;
using Writer = qstest::RecordingWriter;

class PreferencesLock : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    // Process id and tick count keep simultaneous runs out of each other's stores.
    dir_ = std::filesystem::path(tmp) /
           ("qs-lock-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()));
    std::filesystem::create_directories(dir_);
    accounts_ = std::make_unique<qs::AccountConnection>("https://localhost:1", nullptr);
    handler_ = qs::serviceHandler("http://127.0.0.1:1", dir_.string(), *accounts_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dbPath() const { return (dir_ / "preferences.db").string(); }

  // Runs the handler on the calling thread, so a request waiting for the lock blocks its caller.
  Reply call(const std::string& method, const std::string& body = "") {
    qs::http::Request r;
    r.method = method;
    r.path = "/preferences";
    r.header.set("X-Quarro-Studio", "1");
    r.header.set("Content-Type", "application/json");
    StringBody b(body);
    r.body = &b;
    Writer w;
    handler_(w, r);
    return w.reply;
  }

  std::filesystem::path dir_;
  // Declared before handler_, which was given a reference to it, and therefore destroyed after it.
  std::unique_ptr<qs::AccountConnection> accounts_;
  qs::http::Handler handler_;
};

TEST_F(PreferencesLock, HeldByAnotherProcessAnswers503AndLosesNothing) {
  ASSERT_EQ(call("PUT", "{\"a\":1}").status, 204);
  Holder other(dbPath());
  ASSERT_TRUE(other.held());
  for (auto [method, body] : {std::pair<std::string, std::string>{"GET", ""}, {"PUT", "{\"b\":2}"}}) {
    SCOPED_TRACE(method);
    auto r = call(method, body);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "Couldn't open Studio settings.\n");
  }
  EXPECT_EQ(other.release(), 0u);
  // Still the first value: the PUT answered with 503 must not have been stored or applied later.
  auto r = call("GET");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"a\":1}");
}

TEST_F(PreferencesLock, ARequestWaitsForALockThatIsSoonReleased) {
  ASSERT_EQ(call("PUT", "{\"a\":1}").status, 204);
  Holder other(dbPath());
  ASSERT_TRUE(other.held());
  // launch::async matters: a deferred call would start at get(), after the release, and meet no
  // lock.
  auto pending = std::async(std::launch::async, [&] { return call("PUT", "{\"c\":3}"); });
  other.release();  // well within the one-second wait
  EXPECT_EQ(pending.get().status, 204);
  EXPECT_EQ(call("GET").body, "{\"c\":3}");
}

}  // namespace
