// The preferences endpoint through the real studio server: the page checks of the
// service route, GET, PUT and PATCH with their statuses and texts, the size cap, the
// stored bytes, entity tags and conditional saves, the file lock across requests and
// processes, damaged database files and what stands in their place.
#include <gtest/gtest.h>

#include <utility>  // before Boost.Asio (GCC 12)
// Beast must be configured as in the server's unit, or the two copies of its templates differ.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#ifdef _WIN32
#include <windows.h>
#endif

#include "db.h"
#include "studio.h"

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {

#ifndef _WIN32
// Started again with QS_PREFS_AS_NOBODY set, this program gives up root first.
[[maybe_unused]] const int nobodyMode = [] {
  if (!std::getenv("QS_PREFS_AS_NOBODY") || ::geteuid() != 0) return 0;
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(4);
  return 1;
}();

// Started again with QS_PREFS_HOLD set, this program holds that database open until its
// standard input closes: the "other studio process" of the lock test.
[[maybe_unused]] const int holdMode = [] {
  const char* path = std::getenv("QS_PREFS_HOLD");
  if (!path) return 0;
  auto db = qs::prefsdb::DB::open(path);
  if (db.err) _exit(3);
  std::puts("held");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  _exit(0);
}();
#endif

struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
  std::string etag;
};

struct Header {
  std::string name, value;
};

class PreferencesTest : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() /
           ("prefs-endpoint-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
            std::to_string(n++));
    auto studio = qs::openStudio(dir_.string());
    ASSERT_FALSE(studio.err) << studio.err.message();
    attach(std::move(studio.value));
  }
  // Sends the calls to `studio` (url: "http://127.0.0.1:PORT/PREFIX/").
  void attach(std::unique_ptr<qs::Studio> studio) {
    studio_ = std::move(studio);
    std::string url = studio_->url;
    auto hostEnd = url.find('/', 7);
    host_ = url.substr(7, hostEnd - 7);
    origin_ = url.substr(0, hostEnd);
    prefix_ = url.substr(hostEnd);
    port_ = host_.substr(host_.find(':') + 1);
  }
  void TearDown() override {
    if (studio_) studio_->close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string dbPath() const { return (dir_ / "preferences.db").string(); }

  // One request under service/, with the marker header unless `headers` replace it.
  Reply call(const std::string& method, const std::string& path, const std::string& body = {},
             std::vector<Header> headers = {{qs::kStudioMarkerHeader, qs::kStudioMarkerValue}}) {
    Reply out;
    try {
      asio::io_context io;
      asio::ip::tcp::resolver resolver(io);
      beast::tcp_stream stream(io);
      stream.connect(resolver.resolve("127.0.0.1", port_));
      beast::http::request<beast::http::string_body> req(beast::http::string_to_verb(method),
                                                         prefix_ + "service" + path, 11);
      req.set(beast::http::field::host, host_);
      for (const auto& h : headers) req.insert(h.name, h.value);
      req.body() = body;
      if (method != "GET" && method != "HEAD") req.prepare_payload();
      beast::http::write(stream, req);
      beast::flat_buffer buf;
      beast::http::response_parser<beast::http::string_body> parser;
      parser.body_limit(1 << 20);
      if (method == "HEAD") parser.skip(true);
      beast::http::read(stream, buf, parser);
      const auto& res = parser.get();
      out.status = res.result_int();
      out.contentType = std::string(res[beast::http::field::content_type]);
      out.etag = std::string(res[beast::http::field::etag]);
      out.body = res.body();
      beast::error_code ec;
      stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    } catch (const std::exception& e) {
      ADD_FAILURE() << method << " " << path << ": " << e.what();
    }
    return out;
  }

  std::string stored() {
    Reply r = call("GET", "/preferences");
    EXPECT_EQ(r.status, 200);
    return r.body;
  }

  fs::path dir_;
  std::unique_ptr<qs::Studio> studio_;
  std::string host_, port_, origin_, prefix_;
};

void expectError(const Reply& r, int status, const std::string& text) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, text + "\n");
}

std::string objectOfSize(std::size_t n) {
  std::string s = "{\"k\":\"";
  s += std::string(n - s.size() - 2, 'v');
  return s + "\"}";
}

TEST_F(PreferencesTest, FirstGetAnswersAnEmptyObjectAndCreatesTheFile) {
  EXPECT_FALSE(fs::exists(dbPath()));
  Reply r = call("GET", "/preferences");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body, "{}");
  ASSERT_TRUE(fs::exists(dbPath()));
#ifndef _WIN32
  EXPECT_EQ(fs::status(dbPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(PreferencesTest, PutStoresTheBytesExactlyAsSent) {
  const std::string docs[] = {
      "{}",
      " {\n\t\"cameraSpeed\" :  2.50 ,\"keys\":{ \"b\":1,\"a\" : [ 1,2 ] } ,\"b\":null}\r\n ",
      objectOfSize(16384),
      "{\"z\":1,\"z\":2}",
      // Valid JSON that a parser into numbers and strings may refuse.
      "{\"lone\":\"\\ud800\",\"low\":\"\\uDC00x\"}",
      "{\"big\":1e400,\"neg\":-0,\"f\":0.5E-3,\"g\":1e+2,\"n\":123456789012345678901234567890}",
      "{\"esc\":\"\\u0000\\\"\\\\\\/"
      "\\b\\f\\n\\r\\t\",\"utf8\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\x7f\"}",
      "{\"deep\":" + std::string(8000, '[') + std::string(8000, ']') + "}",
      "{\"a\":{},\"b\":[],\"c\":[{}, [ ], {\"d\" : [true,false,null]}]}",
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc.substr(0, 40));
    Reply put = call("PUT", "/preferences", doc);
    EXPECT_EQ(put.status, 204);
    EXPECT_EQ(put.body, "");
    Reply get = call("GET", "/preferences");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.contentType, "application/json");
    EXPECT_EQ(get.body, doc);
  }
}

TEST_F(PreferencesTest, RefusedPutsLeaveTheDocumentUnchanged) {
  const std::string kept = "{\"kept\": true}";
  ASSERT_EQ(call("PUT", "/preferences", kept).status, 204);
  const std::string bodies[] = {"null", "[]", "[1,2]", "5", "\"text\"", "true", "", "   ", "{", "{\"a\":1}x",
                                "{\"a\":\x01}", "{\"a\":\"\xff\"}", objectOfSize(16385),
                                // Not JSON text: a byte order mark, and the grammar's edges.
                                "\xef\xbb\xbf{}", "{\"a\":01}", "{\"a\":1.}", "{\"a\":.5}", "{\"a\":+1}", "{\"a\":1e}",
                                "{\"a\":-}", "{,}", "{\"a\":1,}", "{\"a\":[1,]}", "{'a':1}", "{\"a\":NaN}",
                                "{\"a\":tru}", "{\"a\" 1}", "{\"a\"}", "{1:2}", "{\"a\":[1,2}", "{\"a\":1}}",
                                "{\"a\":\"\\x\"}", "{\"a\":\"\\u12\"}", "{\"a\":\"\t\"}", "{\"a\":\"x",
                                "{\"a\":\"\xc0\xaf\"}", "{\"a\":\"\xed\xa0\x80\"}", "{\"a\":\"\xf4\x90\x80\x80\"}",
                                "{\"a\":\"\xe2\x82\"}", "{\"a\":\"\x80\"}", std::string("{}\0", 3), "{\"a\":1}\f"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    expectError(call("PUT", "/preferences", body), 400, "Invalid settings.");
    EXPECT_EQ(stored(), kept);
  }
}

TEST_F(PreferencesTest, OtherMethodsAreNotAllowed) {
  for (const char* m : {"POST", "DELETE", "OPTIONS", "PROPFIND"}) {
    SCOPED_TRACE(m);
    expectError(call(m, "/preferences", "{}"), 405, "Method not allowed.");
  }
  Reply head = call("HEAD", "/preferences");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(stored(), "{}");
}

TEST_F(PreferencesTest, CallsFromElsewhereAreDenied) {
  const std::string marker = qs::kStudioMarkerHeader;
  struct Case {
    const char* name;
    std::vector<Header> headers;
  } cases[] = {
      {"no marker", {}},
      {"empty marker", {{marker, ""}}},
      {"wrong marker", {{marker, "2"}}},
      {"two-character marker", {{marker, std::string(qs::kStudioMarkerValue) + "1"}}},
      {"second marker only right", {{marker, "0"}, {marker, qs::kStudioMarkerValue}}},
      {"foreign origin", {{marker, qs::kStudioMarkerValue}, {"Origin", "http://evil.example"}}},
      {"origin of another port", {{marker, qs::kStudioMarkerValue}, {"Origin", "http://127.0.0.1:1"}}},
      {"origin with a trailing slash", {{marker, qs::kStudioMarkerValue}, {"Origin", origin_ + "/"}}},
      {"a second origin field foreign",
       {{marker, qs::kStudioMarkerValue}, {"Origin", origin_}, {"Origin", "http://evil.example"}}},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/preferences", "/account", "/games/0123456789abcdef0123456789abcdef"}) {
      SCOPED_TRACE(std::string(c.name) + " " + path);
      expectError(call("GET", path, {}, c.headers), 403, "Request denied.");
      expectError(call("PUT", path, "{}", c.headers), 403, "Request denied.");
    }
  }
  EXPECT_FALSE(fs::exists(dbPath())) << "a denied call never opens the database";

  // The studio's own origin, or an empty one, passes.
  EXPECT_EQ(call("GET", "/preferences", {}, {{marker, qs::kStudioMarkerValue}, {"Origin", origin_}}).status, 200);
  EXPECT_EQ(call("GET", "/preferences", {}, {{marker, qs::kStudioMarkerValue}, {"Origin", ""}}).status, 200);
}

TEST_F(PreferencesTest, OtherPathsGoToTheAccountProxy) {
  for (const char* path : {"/preferences/", "/Preferences", "/preferences.db", "/account"}) {
    SCOPED_TRACE(path);
    // The proxy has no such route.
    expectError(call("GET", path), 405, "Method not allowed.");
  }
  EXPECT_FALSE(fs::exists(dbPath()));
}

TEST_F(PreferencesTest, ConcurrentRequestsTakeTurns) {
  // One holder keeps the file while three PUTs come in: none may be answered before the
  // holder lets go, and then each takes its turn.
  auto held = qs::prefsdb::DB::open(dbPath());
  ASSERT_FALSE(held.err);
  std::atomic<bool> released{false};
  std::vector<std::thread> threads;
  std::vector<int> statuses(3);
  std::vector<char> answeredWhileHeld(3);
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      statuses[std::size_t(i)] = call("PUT", "/preferences", "{\"n\":" + std::to_string(i) + "}").status;
      answeredWhileHeld[std::size_t(i)] = !released;
    });
  // Nothing tells that a PUT is waiting for the lock (the store polls it): long enough for a
  // request that did not wait to be answered, well within the 1 s wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  released = true;
  held.value->close();
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(statuses[std::size_t(i)], 204);
    EXPECT_FALSE(answeredWhileHeld[std::size_t(i)]) << "PUT " << i << " did not wait for the file lock";
  }
  std::string last = stored();
  EXPECT_TRUE(last.size() == 7 && last.rfind("{\"n\":", 0) == 0) << last;
}

TEST_F(PreferencesTest, FileHeldByAnotherProcessAnswers503) {
#ifdef _WIN32
  GTEST_SKIP() << "holder process is POSIX-only";
#else
  ASSERT_EQ(call("PUT", "/preferences", "{\"a\":1}").status, 204);
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> env{"QS_PREFS_HOLD=" + dbPath()};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, self, &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  char line[8] = {};
  ASSERT_GT(::read(out[0], line, 4), 0);
  ASSERT_EQ(std::string(line), "held");

  expectError(call("GET", "/preferences"), 503, "Couldn't open Studio settings.");
  expectError(call("PUT", "/preferences", "{\"b\":2}"), 503, "Couldn't open Studio settings.");

  ::close(in[1]);  // the holder exits
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(stored(), "{\"a\":1}");
#endif
}

std::vector<char> fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

void writeBytes(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

// A symbolic link to a file (std::filesystem makes none on Windows with this library).
std::error_code makeLink(const fs::path& target, const fs::path& link) {
  std::error_code ec;
#ifdef _WIN32
  if (!CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), 0x2 /* unprivileged */))
    ec.assign(int(GetLastError()), std::system_category());
#else
  fs::create_symlink(target, link, ec);
#endif
  return ec;
}

// What stands at `path`, links not followed: "link", "folder", "file", "other" or "none".
std::string kindAt(const fs::path& path) {
#ifdef _WIN32
  DWORD a = GetFileAttributesW(path.wstring().c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return "none";
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) return "link";
  return (a & FILE_ATTRIBUTE_DIRECTORY) ? "folder" : "file";
#else
  std::error_code ec;
  switch (fs::symlink_status(path, ec).type()) {
    case fs::file_type::not_found:
      return "none";
    case fs::file_type::symlink:
      return "link";
    case fs::file_type::directory:
      return "folder";
    case fs::file_type::regular:
      return "file";
    default:
      return "other";
  }
#endif
}

// Reads of a damaged file report it and leave it as it is; a save moves it aside (under the
// next free copy name) and starts a fresh file, so that settings can be kept again.
TEST_F(PreferencesTest, DamagedFilesAreReportedByReadsAndMovedAsideBySaves) {
  ASSERT_EQ(call("PUT", "/preferences", "{\"a\":1}").status, 204);
  std::vector<char> good = fileBytes(dbPath());
  ASSERT_EQ(good.size(), 32768u);
  std::vector<char> noise(32768);
  unsigned x = 12345;
  for (char& c : noise) c = char((x = x * 1103515245u + 12345u) >> 16);
  struct Case {
    const char* name;
    std::function<void(std::vector<char>&)> damage;
    int getStatus;
  } cases[] = {
      {"not a database", [](std::vector<char>& b) { b.assign(10000, 'x'); }, 503},
      {"random bytes", [&](std::vector<char>& b) { b = noise; }, 503},
      {"truncated", [](std::vector<char>& b) { b.resize(20000); }, 503},
      {"shorter than a page", [](std::vector<char>& b) { b.resize(100); }, 503},
      {"damaged top-level leaf", [](std::vector<char>& b) { b[4 * 4096 + 11] = char(0xFF); }, 500},
      {"leaf overflowing into the freelist", [](std::vector<char>& b) { b[4 * 4096 + 12] = 1; }, 200},
  };
  int copies = 0;
  auto copyName = [&](int n) { return dbPath() + ".damaged" + (n ? "." + std::to_string(n) : std::string()); };
  for (const auto& c : cases) {
    const std::string aside = copyName(copies++);
    SCOPED_TRACE(c.name);
    std::vector<char> bytes = good;
    c.damage(bytes);
    writeBytes(dbPath(), bytes);
    Reply get = call("GET", "/preferences");
    EXPECT_EQ(get.status, c.getStatus);
    if (c.getStatus == 503) expectError(get, 503, "Couldn't open Studio settings.");
    if (c.getStatus == 500) expectError(get, 500, "Couldn't load settings.");
    EXPECT_EQ(fileBytes(dbPath()), bytes);
    EXPECT_EQ(call("PUT", "/preferences", "{\"b\":2}").status, 204);
    EXPECT_EQ(fileBytes(aside), bytes);
    EXPECT_EQ(stored(), "{\"b\":2}");
  }
  // A folder in the file's place: moved as it is, after the six copies. Of those, the
  // newest five are kept.
  fs::remove(dbPath());
  fs::create_directories(fs::path(dbPath()) / "inside");
  expectError(call("GET", "/preferences"), 503, "Couldn't open Studio settings.");
  EXPECT_EQ(call("PUT", "/preferences", "{\"c\":3}").status, 204);
  EXPECT_TRUE(fs::is_directory(fs::path(copyName(6)) / "inside"));
  EXPECT_FALSE(fs::exists(copyName(0)));
  for (int n = 1; n <= 5; ++n) EXPECT_TRUE(fs::is_regular_file(copyName(n))) << n;
  EXPECT_EQ(stored(), "{\"c\":3}");
  // Invalid documents are refused before the file is touched at all.
  writeBytes(dbPath(), std::vector<char>(100, 'x'));
  expectError(call("PUT", "/preferences", "[]"), 400, "Invalid settings.");
  EXPECT_EQ(fileBytes(dbPath()), std::vector<char>(100, 'x'));
}

TEST_F(PreferencesTest, DamagedFileThatCannotBeMovedIsLeftAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "folder permissions are POSIX-only here";
#else
  if (::geteuid() == 0 && !std::getenv("QS_PREFS_AS_NOBODY")) {
    // Root writes into read-only folders: this test runs again as an unprivileged user.
    std::vector<std::string> env{"QS_PREFS_AS_NOBODY=1"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=PreferencesTest.DamagedFileThatCannotBeMovedIsLeftAlone";
    char* argv[] = {self, filter, nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged run failed";
    return;
  }
  ASSERT_EQ(call("PUT", "/preferences", "{\"a\":1}").status, 204);
  std::vector<char> damaged(10000, 'x'), older(50, 'o');
  writeBytes(dbPath(), damaged);
  writeBytes(dbPath() + ".damaged", older);
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  expectError(call("PUT", "/preferences", "{\"b\":2}"), 503, "Couldn't open Studio settings.");
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(fileBytes(dbPath()), damaged);
  EXPECT_EQ(fileBytes(dbPath() + ".damaged"), older);
#endif
}

// A save reads its whole body before it takes the file, so a client that sends slowly
// never keeps other requests (or another studio) from the settings meanwhile.
TEST_F(PreferencesTest, SlowSaveDoesNotHoldTheFile) {
  ASSERT_EQ(call("PUT", "/preferences", "{\"a\":1}").status, 204);
  asio::io_context io;
  asio::ip::tcp::socket slow(io);
  slow.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(std::stoi(port_))});
  std::string head = "PUT " + prefix_ + "service/preferences HTTP/1.1\r\nHost: " + host_ + "\r\n" +
                     qs::kStudioMarkerHeader + ": " + qs::kStudioMarkerValue + "\r\nContent-Length: 7\r\n\r\n{\"b\"";
  asio::write(slow, asio::buffer(head));
  // The body is under way: others are served, and the file can be had from outside.
  EXPECT_EQ(stored(), "{\"a\":1}");
  EXPECT_EQ(call("PUT", "/preferences", "{\"c\":3}").status, 204);
  {
    qs::prefsdb::Options once;
    once.lockWait = std::chrono::milliseconds(100);
    auto other = qs::prefsdb::DB::open(dbPath(), once);
    EXPECT_FALSE(other.err) << other.err.message();
  }
  asio::write(slow, asio::buffer(std::string(":2}")));
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(slow, buf, res);
  EXPECT_EQ(res.result_int(), 204);
  EXPECT_EQ(stored(), "{\"b\":2}");
}

// A fuzz finding used as preferences.db: its root leaf holds keys out of order. A PUT
// answered 204 must read back, also from a studio started afterwards; a PUT that cannot be
// stored is answered as an error and leaves the file as it was.
TEST_F(PreferencesTest, AcknowledgedWriteReadsBackOnAFileWithKeysOutOfOrder) {
  std::ifstream in(QS_SOURCE_DIR "/tests/fuzz/corpus/prefsdb/lost-write-1024", std::ios::binary);
  const std::vector<char> fixture(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(fixture.size(), 4111u);
  fs::create_directories(dir_);
  {
    std::ofstream f(dbPath(), std::ios::binary | std::ios::trunc);
    f.write(fixture.data(), std::streamsize(fixture.size()));
  }
  expectError(call("GET", "/preferences"), 500, "Couldn't load settings.");
  const std::string doc = "{\"cameraSpeed\":3}";
  Reply put = call("PUT", "/preferences", doc);
  if (put.status != 204) {
    expectError(put, 500, "Couldn't save settings.");
    std::ifstream f(dbPath(), std::ios::binary);
    EXPECT_EQ(std::vector<char>(std::istreambuf_iterator<char>(f), {}), fixture);
    return;
  }
  EXPECT_EQ(stored(), doc);
  studio_->close();
  auto again = qs::openStudio(dir_.string());
  ASSERT_FALSE(again.err) << again.err.message();
  attach(std::move(again.value));
  EXPECT_EQ(stored(), doc);
}

// A PATCH merges what it names into the stored document, member by member, keeping the
// stored bytes of everything else; the answer is the merged document with its tag.
TEST_F(PreferencesTest, PatchMergesIntoTheStoredBytes) {
  const std::string base =
      "{ \"controls\" : {\"mouse\":1.50, \"movement\": 6},\n  \"bindings\":{\"save\":\"Ctrl+KeyS\"}, \"x\":[1, 2] }";
  struct Case {
    const char* name;
    std::string change, merged;
  } cases[] = {
      {"a member of a nested object", "{\"controls\":{\"movement\":40}}",
       "{ \"controls\" : {\"mouse\":1.50, \"movement\": 40},\n  \"bindings\":{\"save\":\"Ctrl+KeyS\"}, \"x\":[1, 2] }"},
      {"a new member and a new object", "{\"controls\":{\"wheel\":7},\"modifiers\":{\"extend\":\"Alt\"}}",
       "{ \"controls\" : {\"mouse\":1.50, \"movement\": 6,\"wheel\":7},\n  \"bindings\":{\"save\":\"Ctrl+KeyS\"}, "
       "\"x\":[1, 2],\"modifiers\":{\"extend\":\"Alt\"} }"},
      {"a list and an escaped name", "{\"\\u0078\":{\"y\":1}}",
       "{ \"controls\" : {\"mouse\":1.50, \"movement\": 6},\n  \"bindings\":{\"save\":\"Ctrl+KeyS\"}, \"x\":{\"y\":1} "
       "}"},
      {"a name given twice: the last counts", "{\"bindings\":{\"save\":\"F1\",\"save\":\"\"}}",
       "{ \"controls\" : {\"mouse\":1.50, \"movement\": 6},\n  \"bindings\":{\"save\":\"\"}, \"x\":[1, 2] }"},
      {"nothing", "{}", base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(call("PUT", "/preferences", base).status, 204);
    Reply r = call("PATCH", "/preferences", c.change);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.body, c.merged);
    Reply get = call("GET", "/preferences");
    EXPECT_EQ(get.body, c.merged);
    EXPECT_EQ(get.etag, r.etag);
  }
  // Nothing stored yet: the change is the document. A stored text that is no object
  // (written by something else) is replaced by it.
  fs::remove(dbPath());
  EXPECT_EQ(call("PATCH", "/preferences", "{\"a\":{\"b\":1}}").body, "{\"a\":{\"b\":1}}");
  // A merge that would grow past the cap is refused and stores nothing.
  ASSERT_EQ(call("PUT", "/preferences", objectOfSize(16000)).status, 204);
  expectError(call("PATCH", "/preferences", objectOfSize(1000).replace(2, 1, "m")), 400, "Invalid settings.");
  EXPECT_EQ(stored(), objectOfSize(16000));
  for (const char* bad : {"[]", "null", "{\"a\":", ""}) {
    SCOPED_TRACE(bad);
    expectError(call("PATCH", "/preferences", bad), 400, "Invalid settings.");
  }
  EXPECT_EQ(stored(), objectOfSize(16000));
}

// Tags name the stored bytes; a save made against another version gets 412 and changes
// nothing, whichever method it uses.
TEST_F(PreferencesTest, ConditionalSavesCheckTheTagUnderTheLock) {
  Reply empty = call("GET", "/preferences");
  ASSERT_FALSE(empty.etag.empty());
  EXPECT_EQ(empty.etag.front(), '"');
  const std::string marker = qs::kStudioMarkerHeader, value = qs::kStudioMarkerValue;
  auto with = [&](std::string ifMatch) {
    return std::vector<Header>{{marker, value}, {"If-Match", std::move(ifMatch)}};
  };
  Reply put = call("PUT", "/preferences", "{\"a\":1}", with(empty.etag));
  EXPECT_EQ(put.status, 204);
  EXPECT_NE(put.etag, empty.etag);
  EXPECT_EQ(call("GET", "/preferences").etag, put.etag);
  struct Case {
    const char* name;
    std::string method, ifMatch;
    bool admitted;
  } cases[] = {
      {"PUT against an older version", "PUT", empty.etag, false},
      {"PATCH against an older version", "PATCH", empty.etag, false},
      {"a weak tag never matches", "PATCH", "W/" + put.etag, false},
      {"the tag without its quotes", "PATCH", put.etag.substr(1, put.etag.size() - 2), false},
      {"one of a list", "PATCH", empty.etag + ", " + put.etag, true},
      {"any version", "PATCH", "*", true},
      {"the current version", "PATCH", put.etag, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(call("PUT", "/preferences", "{\"a\":1}").status, 204);
    Reply r = call(c.method, "/preferences", "{\"b\":2}", with(c.ifMatch));
    if (c.admitted) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(stored(), "{\"a\":1,\"b\":2}");
    } else {
      expectError(r, 412, "Settings changed elsewhere.");
      EXPECT_EQ(stored(), "{\"a\":1}");
    }
  }
}

// Saves from several clients at once, each naming one member: every one lands. (Few
// enough that each gets the file within its second of waiting on a loaded machine.)
TEST_F(PreferencesTest, RacingMergesAllLand) {
  ASSERT_EQ(call("PUT", "/preferences", "{\"k\":{}}").status, 204);
  std::vector<std::thread> clients;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i)
    clients.emplace_back([&, i] {
      if (call("PATCH", "/preferences", "{\"k\":{\"m" + std::to_string(i) + "\":" + std::to_string(i) + "}}").status ==
          200)
        ++done;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(done.load(), 5);
  std::string doc = stored();
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(doc.find("\"m" + std::to_string(i) + "\":" + std::to_string(i)), std::string::npos) << i;
}

// Repeated damage: copies go to free names only. A folder (holding a user's file) and a
// link at copy names stay as they are, and of the regular copies the newest five stay.
TEST_F(PreferencesTest, RepeatedDamageKeepsFoldersLinksAndTheNewestCopies) {
  ASSERT_EQ(call("PUT", "/preferences", "{\"a\":1}").status, 204);
  auto copyName = [&](int n) { return dbPath() + ".damaged" + (n ? "." + std::to_string(n) : std::string()); };
  fs::create_directories(copyName(0));
  writeBytes(copyName(0) + "/notes.txt", {'k', 'e', 'e', 'p'});
  const fs::path outside = dir_.string() + "-outside";
  fs::create_directories(outside);
  writeBytes((outside / "target").string(), {'t'});
  if (auto linked = makeLink(outside / "target", copyName(1)))
    GTEST_SKIP() << "no symbolic links here: " << linked.message();
  // Wine makes a host link that reads as the file it names.
  if (kindAt(copyName(1)) != "link") GTEST_SKIP() << "links read as plain files here";
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::vector<char> damaged(5000 + round, char('a' + round));
    writeBytes(dbPath(), damaged);
    ASSERT_EQ(call("PUT", "/preferences", "{\"b\":2}").status, 204);
    EXPECT_EQ(fileBytes(copyName(round + 2)), damaged);
  }
  EXPECT_EQ(fileBytes(copyName(0) + "/notes.txt"), std::vector<char>({'k', 'e', 'e', 'p'}));
  EXPECT_EQ(kindAt(copyName(1)), "link");
  EXPECT_EQ(fileBytes((outside / "target").string()), std::vector<char>({'t'}));
  for (int n = 2; n <= 4; ++n) EXPECT_EQ(kindAt(copyName(n)), "none") << n;
  for (int n = 5; n <= 9; ++n) EXPECT_EQ(fileBytes(copyName(n)).size(), std::size_t(5000 + n - 2)) << n;
  EXPECT_EQ(stored(), "{\"b\":2}");
  fs::remove_all(outside);
}

// A link, a dangling link or a FIFO at preferences.db is never followed or opened for its
// target: reads answer as for a damaged file, a save moves it aside as it is (the link
// itself) and starts a fresh file; nothing outside the data folder changes or appears.
TEST_F(PreferencesTest, WhatStandsInTheFilesPlaceIsNeverFollowed) {
  ASSERT_EQ(call("PUT", "/preferences", "{\"a\":1}").status, 204);
  const std::vector<char> good = fileBytes(dbPath());
  const fs::path outside = dir_.string() + "-outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    std::function<void()> place;
  } cases[] = {
      {"link to a valid database",
       [&] {
         writeBytes((outside / "real.db").string(), good);
         EXPECT_FALSE(makeLink(outside / "real.db", dbPath()));
       }},
      {"dangling link", [&] { EXPECT_FALSE(makeLink(outside / "missing.db", dbPath())); }},
#ifndef _WIN32
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(dbPath().c_str(), 0600), 0); }},
#endif
  };
  writeBytes((outside / "probe").string(), {'p'});
  if (auto linked = makeLink(outside / "probe", dir_ / "probe-link"))
    GTEST_SKIP() << "no symbolic links here: " << linked.message();
  if (kindAt(dir_ / "probe-link") != "link") GTEST_SKIP() << "links read as plain files here";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dbPath());
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    c.place();
    const std::string kind = kindAt(dbPath());
    expectError(call("GET", "/preferences"), 503, "Couldn't open Studio settings.");
    EXPECT_EQ(call("PUT", "/preferences", "{\"b\":2}").status, 204);
    EXPECT_EQ(kindAt(dbPath() + ".damaged"), kind);
    EXPECT_EQ(kindAt(dbPath()), "file");
    EXPECT_EQ(stored(), "{\"b\":2}");
  }
  EXPECT_EQ(fileBytes((outside / "real.db").string()), good);
  EXPECT_FALSE(fs::exists(outside / "missing.db"));
  fs::remove_all(outside);
}

}  // namespace
