// The recovery route through the real studio server: two studios on one data folder, the
// slots of running and ended studios, the checks of a copy, unreadable copies, the files'
// modes and a full disk.
#include <gtest/gtest.h>

#include <utility>  // before Boost.Asio (GCC 12)
// Beast must be configured as in the server's unit, or the two copies of its templates differ.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "recovery-record.h"
#include "recovery.h"
#include "studio.h"

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {

struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
};

struct Header {
  std::string name, value;
};

const std::vector<Header> kMarker = {{qs::kStudioMarkerHeader, qs::kStudioMarkerValue}};

// One running studio and its calls.
struct Running {
  std::unique_ptr<qs::Studio> studio;
  std::string host, port, prefix, origin;

  explicit Running(const fs::path& dir) {
    auto opened = qs::openStudio(dir.string());
    if (opened.err) throw std::runtime_error(opened.err.message());
    studio = std::move(opened.value);
    std::string url = studio->url;
    auto hostEnd = url.find('/', 7);
    host = url.substr(7, hostEnd - 7);
    origin = url.substr(0, hostEnd);
    prefix = url.substr(hostEnd);
    port = host.substr(host.find(':') + 1);
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = {},
             const std::vector<Header>& headers = kMarker) {
    Reply out;
    try {
      asio::io_context io;
      asio::ip::tcp::resolver resolver(io);
      beast::tcp_stream stream(io);
      stream.connect(resolver.resolve("127.0.0.1", port));
      beast::http::request<beast::http::string_body> req(beast::http::string_to_verb(method), prefix + "service" + path,
                                                         11);
      req.set(beast::http::field::host, host);
      for (const auto& h : headers) req.insert(h.name, h.value);
      req.body() = body;
      if (method != "GET" && method != "HEAD") req.prepare_payload();
      beast::http::write(stream, req);
      beast::flat_buffer buf;
      beast::http::response_parser<beast::http::string_body> parser;
      parser.body_limit(1 << 24);
      beast::http::read(stream, buf, parser);
      const auto& res = parser.get();
      out.status = res.result_int();
      out.contentType = std::string(res[beast::http::field::content_type]);
      out.body = res.body();
    } catch (const std::exception& e) {
      out.body = e.what();  // the server may close early on a refused body
    }
    return out;
  }
};

std::string copyText(double time, const std::string& name = "\"Castle\"", const std::string& extra = {}) {
  std::string game =
      name == "null" ? "null" : "{\"id\":\"0123456789abcdef0123456789abcdef\",\"name\":" + name + ",\"revision\":3}";
  return "{\"version\":1,\"time\":" + std::to_string(std::int64_t(time)) +
         ",\"parts\":2,\"account\":\"ada\",\"game\":" + game +
         ",\"project\":{\"format\":\"quarro-build\",\"version\":5,\"instances\":[{\"id\":\"a\",\"type\":\"Model\","
         "\"name\":\"M\",\"parent\":null}" +
         extra + "]}}";
}

void expectError(const Reply& r, int status, const std::string& text) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, text + "\n");
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

class RecoveryTest : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() /
           ("recovery-route-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
            std::to_string(n++));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path folder() const { return dir_ / "recovery"; }
  // The slot ids that have a copy.
  std::vector<std::string> copies() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) {
      std::string name = e.path().filename().string();
      for (const char* suffix : {".a", ".b", ".json"})
        if (name.size() == 16 + std::strlen(suffix) && name.ends_with(suffix)) out.insert(name.substr(0, 16));
    }
    return {out.begin(), out.end()};
  }
  // The names of a slot's files, sorted.
  std::vector<std::string> filesOf(const std::string& id) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec))
      if (e.path().filename().string().starts_with(id)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The newest copy kept in a slot's two files, and the file that holds it.
  std::pair<std::string, fs::path> newest(const std::string& id) const {
    std::pair<std::string, fs::path> out;
    std::uint64_t best = 0;
    for (const char* suffix : {".a", ".b"}) {
      fs::path p = folder() / (id + suffix);
      std::string bytes = readFile(p);
      auto record = qs::recovery_record::read(bytes);
      if (record && record->sequence > best) {
        best = record->sequence;
        out = {std::string(record->copy), p};
      }
    }
    return out;
  }
  std::string kept(const std::string& id) const { return newest(id).first; }
  fs::path dir_;
};

// The checksum of a record is taken as the copy arrives: any split of the bytes gives the
// header of the whole, which the reader accepts.
TEST(RecoveryRecord, AChecksumTakenInPiecesGivesTheWholeCopysHeader) {
  for (std::size_t size : {0, 1, 31, 32, 33, 95, 1000}) {
    std::string copy(size, '\0');
    for (std::size_t i = 0; i < size; ++i) copy[i] = static_cast<char>('a' + i * 7 % 26);
    const std::string whole = qs::recovery_record::header(9, copy);
    for (std::size_t piece : {1, 7, 32, 33, 1000}) {
      SCOPED_TRACE(std::to_string(size) + " in pieces of " + std::to_string(piece));
      qs::recovery_record::Checksum sum(9, size);
      for (std::size_t at = 0; at < size; at += piece) sum.add(std::string_view(copy).substr(at, piece));
      const std::string head = qs::recovery_record::header(9, size, sum.value());
      EXPECT_EQ(head, whole);
      auto record = qs::recovery_record::read(head + copy);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->copy, copy);
    }
  }
}

TEST_F(RecoveryTest, RunningStudiosNeverSeeEachOthersSlotsAndEndedOnesAreOffered) {
  Running a(dir_), b(dir_);
  const std::string copy = copyText(1000);
  ASSERT_EQ(a.call("PUT", "/recovery", copy).status, 204);
  ASSERT_EQ(copies().size(), 1u);
  const std::string id = copies()[0];
  EXPECT_EQ(kept(id), copy);

  // While A runs, B is offered nothing and can neither read nor remove A's copy.
  Reply list = b.call("GET", "/recovery");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.contentType, "application/json");
  EXPECT_EQ(list.body, "{\"copies\":[],\"unreadable\":0}");
  expectError(b.call("GET", "/recovery/" + id), 404, "No such recovery copy.");
  expectError(b.call("DELETE", "/recovery/" + id), 404, "No such recovery copy.");
  EXPECT_EQ(kept(id), copy);
  // A's own slot is not reachable by its id either: only as "/recovery".
  expectError(a.call("GET", "/recovery/" + id), 404, "No such recovery copy.");

  // A newer copy replaces it; an older one that arrives late does not.
  const std::string newer = copyText(2000, "\"Castle 2\"");
  ASSERT_EQ(a.call("PUT", "/recovery", newer).status, 204);
  ASSERT_EQ(a.call("PUT", "/recovery", copyText(1500)).status, 204);
  EXPECT_EQ(kept(id), newer);

  a.studio->close();
  list = b.call("GET", "/recovery");
  EXPECT_EQ(list.body,
            "{\"copies\":[{\"id\":\"" + id +
                "\",\"time\":2000,\"parts\":2,\"name\":\"Castle 2\",\"account\":\"ada\"}],\"unreadable\":0}");
  Reply got = b.call("GET", "/recovery/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.contentType, "application/json");
  EXPECT_EQ(got.body, newer);
  EXPECT_EQ(b.call("DELETE", "/recovery/" + id).status, 204);
  EXPECT_EQ(filesOf(id), std::vector<std::string>{}) << "the copies and the lock go";
  expectError(b.call("GET", "/recovery/" + id), 404, "No such recovery copy.");
  EXPECT_EQ(b.call("GET", "/recovery").body, "{\"copies\":[],\"unreadable\":0}");
}

TEST_F(RecoveryTest, ListingIsNewestFirstAndAReloadedPageIsOfferedItsOwnStudiosCopy) {
  {
    Running old1(dir_), old2(dir_);
    ASSERT_EQ(old1.call("PUT", "/recovery", copyText(100, "null")).status, 204);
    ASSERT_EQ(old2.call("PUT", "/recovery", copyText(300)).status, 204);
  }
  Running s(dir_);
  ASSERT_EQ(s.call("PUT", "/recovery", copyText(200, "\"Mine\"")).status, 204);
  // The page that wrote that copy is gone once a page lists again (a reload): its copy is
  // offered with the others, and the studio's next copy does not replace it.
  Reply list = s.call("GET", "/recovery");
  ASSERT_EQ(list.status, 200);
  auto at = [&](const char* text) { return list.body.find(text); };
  ASSERT_NE(at("\"time\":300"), std::string::npos) << list.body;
  EXPECT_LT(at("\"time\":300"), at("\"time\":200"));
  EXPECT_LT(at("\"time\":200"), at("\"time\":100"));
  EXPECT_NE(at("\"name\":null"), std::string::npos);
  ASSERT_EQ(s.call("PUT", "/recovery", copyText(50)).status, 204);
  EXPECT_EQ(copies().size(), 4u);
  // Removing this studio's copy leaves the offered ones.
  EXPECT_EQ(s.call("DELETE", "/recovery").status, 204);
  EXPECT_EQ(copies().size(), 3u);
}

// A copy's checksum is taken as it arrives, for the record number it will most likely get:
// a copy that another one overtook while it arrived is still kept whole.
TEST_F(RecoveryTest, ACopyOvertakenWhileItArrivesIsKeptWhole) {
  Running s(dir_);
  ASSERT_EQ(s.call("PUT", "/recovery", copyText(10)).status, 204);
  const std::string id = copies()[0];
  const std::string newer = copyText(60, "\"Castle\"", ",{\"name\":\"" + std::string(200, 'n') + "\"}");
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), std::uint16_t(std::stoi(s.port))));
  const std::string head = "PUT " + s.prefix + "service/recovery HTTP/1.1\r\nHost: " + s.host + "\r\n" +
                           qs::kStudioMarkerHeader + ": " + qs::kStudioMarkerValue +
                           "\r\nContent-Length: " + std::to_string(newer.size()) + "\r\n\r\n";
  asio::write(sock, asio::buffer(head + newer.substr(0, 100)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its handler has begun
  ASSERT_EQ(s.call("PUT", "/recovery", copyText(50)).status, 204);
  asio::write(sock, asio::buffer(newer.substr(100)));
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(sock, buf, res);
  EXPECT_EQ(res.result_int(), 204);
  EXPECT_EQ(kept(id), newer);
}

TEST_F(RecoveryTest, RefusedRequestsChangeNothing) {
  Running s(dir_);
  const std::string kept = copyText(10);
  ASSERT_EQ(s.call("PUT", "/recovery", kept).status, 204);
  const std::string id = copies()[0];
  std::string big = copyText(20, "\"" + std::string(qs::kMaxRecoveryCopy, 'x') + "\"");
  const std::string bodies[] = {
      "",
      "null",
      "[]",
      "{}",
      "{",
      "not json",
      big,
      // wrong shape: version, members, types
      "{\"version\":2" + kept.substr(12),
      "{\"version\":\"1\"" + kept.substr(12),
      kept.substr(0, kept.size() - 1) + ",\"extra\":1}",
      "{\"version\":1,\"version\":1" + kept.substr(12),
      "{\"version\":1,\"time\":\"now\",\"parts\":2,\"account\":null,\"game\":null,\"project\":{\"format\":"
      "\"quarro-build\",\"instances\":[]}}",
      "{\"version\":1,\"time\":1,\"parts\":-2,\"account\":null,\"game\":null,\"project\":{\"format\":"
      "\"quarro-build\",\"instances\":[]}}",
      "{\"version\":1,\"time\":1,\"parts\":2,\"account\":5,\"game\":null,\"project\":{\"format\":"
      "\"quarro-build\",\"instances\":[]}}",
      "{\"version\":1,\"time\":1,\"parts\":2,\"account\":null,\"game\":{\"id\":\"XYZ\",\"name\":\"a\",\"revision\":1},"
      "\"project\":{\"format\":\"quarro-build\",\"instances\":[]}}",
      "{\"version\":1,\"time\":1,\"parts\":2,\"account\":null,\"game\":null,\"project\":{\"format\":\"other\","
      "\"instances\":[]}}",
      "{\"version\":1,\"time\":1,\"parts\":2,\"account\":null,\"game\":null,\"project\":[]}",
      // the right shape, but not JSON deeper in
      copyText(40, "\"Castle\"", ",{\"name\":\"a\\qb\"}"),
      copyText(40, "\"Castle\"", ",{\"name\":\"\xC0\xAF\"}"),
      copyText(40, "\"Castle\"", ",01"),
      copyText(40, "\"Castle\"", ",{\"name\":\"a\tb\"}"),
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    Reply refused = s.call("PUT", "/recovery", body);
#ifdef _WIN32
    // Wine's sockets reset a connection whose sender is still writing when the answer
    // comes early, so this client may see the end of the stream instead of the answer.
    if (body.size() > qs::kMaxRecoveryCopy && refused.status == 0)
      refused = {400, "text/plain; charset=utf-8", "Invalid recovery copy.\n"};
#endif
    expectError(refused, 400, "Invalid recovery copy.");
    EXPECT_EQ(this->kept(id), kept);
  }
  // A copy of exactly the limit is kept.
  std::string exact = copyText(30, "\"\"");
  exact = copyText(30, "\"" + std::string(qs::kMaxRecoveryCopy - exact.size(), 'y') + "\"");
  ASSERT_EQ(exact.size(), qs::kMaxRecoveryCopy);
  EXPECT_EQ(s.call("PUT", "/recovery", exact).status, 204);

  for (const char* m : {"POST", "PATCH"}) expectError(s.call(m, "/recovery", kept), 405, "Method not allowed.");
  expectError(s.call("PUT", "/recovery/0123456789abcdef", kept), 405, "Method not allowed.");
  for (const char* bad : {"/recovery/", "/recovery/xyz", "/recovery/0123456789ABCDEF", "/recovery/0123456789abcdef0",
                          "/recovery/0123456789abcdef"})
    expectError(s.call("GET", bad), 404, "No such recovery copy.");
  const std::string marker = qs::kStudioMarkerHeader;
  for (const auto& headers : std::vector<std::vector<Header>>{
           {}, {{marker, "2"}}, {{marker, qs::kStudioMarkerValue}, {"Origin", "http://127.0.0.2:1"}}}) {
    expectError(s.call("GET", "/recovery", {}, headers), 403, "Request denied.");
    expectError(s.call("PUT", "/recovery", kept, headers), 403, "Request denied.");
    expectError(s.call("DELETE", "/recovery", {}, headers), 403, "Request denied.");
  }
  EXPECT_EQ(copies().size(), 1u);
  EXPECT_EQ(this->kept(id), exact);
}

TEST_F(RecoveryTest, UnreadableCopiesAreMovedAsideAndNothingElseIsLost) {
  fs::create_directories(folder());
  const std::string sound = copyText(5);
  std::string big = copyText(6, "\"" + std::string(qs::kMaxRecoveryCopy, 'z') + "\"");
  struct Case {
    const char* id;
    std::string bytes;
  } cases[] = {
      {"00000000000000a1", "{\"version\":1,\"ti\x01"},            // damaged
      {"00000000000000a2", sound.substr(0, sound.size() / 2)},    // truncated
      {"00000000000000a3", big},                                  // oversized
      {"00000000000000a4", "{\"version\":2" + sound.substr(12)},  // another version
      {"00000000000000a5", sound},
  };
  for (const auto& c : cases) writeFile(folder() / (std::string(c.id) + ".json"), c.bytes);
  Running s(dir_);
  Reply list = s.call("GET", "/recovery");
  EXPECT_EQ(list.body,
            "{\"copies\":[{\"id\":\"00000000000000a5\",\"time\":5,\"parts\":2,\"name\":\"Castle\","
            "\"account\":\"ada\"}],\"unreadable\":4}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fs::path copy = folder() / (std::string(c.id) + ".json");
    if (c.bytes == sound) {
      EXPECT_EQ(readFile(copy), sound);
      continue;
    }
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(readFile(copy.string() + ".damaged"), c.bytes);
  }
  // Once set aside they are not counted again.
  EXPECT_TRUE(s.call("GET", "/recovery").body.ends_with(",\"unreadable\":0}"));
}

// A studio that ended after three copies: its two files hold the second and the third. A
// write that a crash cut short spoils only the file it went to; the other copy is offered.
TEST_F(RecoveryTest, ACopySpoiledByACutShortWriteFallsBackToTheOtherFile) {
  struct Case {
    const char* what;
    bool spoilNewest, spoilOlder;
    std::function<void(std::string&)> spoil;
  } cases[] = {
      {"a byte of the copy changed", true, false, [](std::string& b) { b[b.size() / 2] ^= 1; }},
      {"cut short", true, false, [](std::string& b) { b.resize(b.size() - 10); }},
      {"the header changed", true, false, [](std::string& b) { b[30] = b[30] == '0' ? '1' : '0'; }},
      {"emptied", true, false, [](std::string& b) { b.clear(); }},
      {"the older one spoiled", false, true, [](std::string& b) { b[b.size() - 3] ^= 1; }},
      {"both spoiled", true, true, [](std::string& b) { b[b.size() / 3] ^= 4; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id;
    {
      Running old(dir_);
      for (int t : {1, 2, 3}) ASSERT_EQ(old.call("PUT", "/recovery", copyText(t)).status, 204);
      id = copies()[0];
    }
    fs::path newestFile = newest(id).second;
    fs::path olderFile = folder() / (id + (newestFile.extension() == ".a" ? ".b" : ".a"));
    for (auto [spoiled, file] : {std::pair{c.spoilNewest, newestFile}, std::pair{c.spoilOlder, olderFile}}) {
      if (!spoiled) continue;
      std::string bytes = readFile(file);
      c.spoil(bytes);
      writeFile(file, bytes);
    }
    Running s(dir_);
    Reply list = s.call("GET", "/recovery");
    if (c.spoilNewest && c.spoilOlder) {
      EXPECT_EQ(list.body, "{\"copies\":[],\"unreadable\":1}");
      EXPECT_EQ(filesOf(id), (std::vector<std::string>{id + ".a.damaged", id + ".b.damaged"}));
    } else {
      std::string time = c.spoilNewest ? "2" : "3";
      EXPECT_NE(list.body.find("\"time\":" + time + ","), std::string::npos) << list.body;
      EXPECT_TRUE(list.body.ends_with(",\"unreadable\":0}")) << list.body;
      EXPECT_EQ(s.call("GET", "/recovery/" + id).body, copyText(std::stoi(time)));
    }
    s.call("DELETE", "/recovery/" + id);
    s.call("DELETE", "/recovery");
    s.studio->close();
    fs::remove_all(folder());
  }
}

// A studio that ended without a copy leaves only its lock file (and, when it stopped while
// making its first copy, that unfinished file): the next listing clears them, but never a
// running studio's lock or an ended slot that holds a copy.
TEST_F(RecoveryTest, ListingClearsWhatEndedStudiosLeftWithoutACopy) {
  Running live(dir_);
  {
    Running ended(dir_);
    ASSERT_EQ(ended.call("PUT", "/recovery", copyText(7)).status, 204);
  }
  const std::string withCopy = copies()[0];
  writeFile(folder() / "00000000000000c1.lock", "");
  writeFile(folder() / "00000000000000c2.lock", "");
  writeFile(folder() / "00000000000000c2.a.new", "{\"version\":1");
  writeFile(folder() / "00000000000000c3.b.new", "");  // its lock already gone
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(folder())) before.push_back(e.path().filename().string());
  ASSERT_EQ(before.size(), 7u) << "a running studio's lock, a slot with a copy and its lock, four leftovers";

  Running s(dir_);
  EXPECT_EQ(s.call("GET", "/recovery").body,
            "{\"copies\":[{\"id\":\"" + withCopy +
                "\",\"time\":7,\"parts\":2,\"name\":\"Castle\",\"account\":\"ada\"}],\"unreadable\":0}");
  for (const char* gone : {"00000000000000c1", "00000000000000c2", "00000000000000c3"})
    EXPECT_EQ(filesOf(gone), std::vector<std::string>{}) << gone;
  EXPECT_EQ(filesOf(withCopy), (std::vector<std::string>{withCopy + ".a", withCopy + ".lock"}));
  std::size_t locks = 0;
  for (const auto& e : fs::directory_iterator(folder())) locks += e.path().extension() == ".lock";
  EXPECT_EQ(locks, 3u) << "the running studios' locks and the offered slot's";
  // The running studio still owns its slot.
  ASSERT_EQ(live.call("PUT", "/recovery", copyText(8)).status, 204);
  EXPECT_EQ(s.call("GET", "/recovery").body.find("\"time\":8"), std::string::npos);
}

#ifndef _WIN32
TEST_F(RecoveryTest, FolderAndFilesAreTheOwnersOnly) {
  Running s(dir_);
  ASSERT_EQ(s.call("PUT", "/recovery", copyText(1)).status, 204);
  EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& e : fs::directory_iterator(folder()))
    EXPECT_EQ(e.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << e.path();
}

// A data folder on a small file system of its own that fills up (root only: it mounts one).
TEST_F(RecoveryTest, AFullDiskKeepsTheLastCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  fs::create_directories(dir_);
  ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0);
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{dir_};
  // The first copy of each of a slot's two files is made as a new file; later ones are
  // written over the older copy.
  for (int before : {1, 2}) {
    SCOPED_TRACE(before);
    Running s(dir_);
    std::string last;
    for (int k = 1; k <= before; ++k) ASSERT_EQ(s.call("PUT", "/recovery", last = copyText(k)).status, 204);
    std::string large = copyText(5, "\"" + std::string(400000, 'q') + "\"");
    expectError(s.call("PUT", "/recovery", large), 500, "Couldn't keep a recovery copy.");
    auto ids = copies();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(kept(ids[0]), last);
    for (const auto& name : filesOf(ids[0])) EXPECT_FALSE(name.ends_with(".new")) << name;
    // Once there is room again, copies are kept again.
    EXPECT_EQ(s.call("PUT", "/recovery", last = copyText(6)).status, 204);
    EXPECT_EQ(kept(ids[0]), last);
    ASSERT_EQ(s.call("DELETE", "/recovery").status, 204);
  }
}
#endif

}  // namespace
