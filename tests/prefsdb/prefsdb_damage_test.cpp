// Damaged files and the file lock: every damage gives an error (never a crash, a hang
// or a read outside the file) and leaves the file byte for byte as it was.
#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db.h"
#include "format.h"

namespace fs = std::filesystem;
using namespace qs::prefsdb;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr std::size_t P = 4096;

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() / ("prefsdb-damage-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

Bytes readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
void writeFile(const std::string& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

qs::Error putDoc(DB& db, const std::string& value) {
  return db.update([&](Tx& tx) -> qs::Error {
    auto b = tx.createBucketIfNotExists("preferences");
    if (b.err) return b.err;
    return b.value->put("controls", value);
  });
}

qs::Error readDoc(DB& db) {
  return db.view([&](Tx& tx) -> qs::Error {
    auto b = tx.bucket("preferences");
    if (b.err || !b.value) return b.err;
    return b.value->get("controls").err;
  });
}

// A file holding one document: inline (pages 4 leaf, 5 freelist [2,3]) or in a page of
// its own (4 bucket leaf, 5 top-level leaf, 6 freelist [2,3]).
Bytes goodFile(bool paged) {
  TempDir dir;
  auto path = dir.file("p.db");
  auto db = DB::open(path);
  EXPECT_FALSE(db.err);
  EXPECT_FALSE(putDoc(*db.value, paged ? std::string(2000, ' ').replace(0, 2, "{}") : "{\"a\":1}"));
  db.value.reset();
  return readFile(path);
}

void set(Bytes& b, std::size_t at, int width, std::uint64_t v) {
  for (int i = 0; i < width; ++i) b.at(at + std::size_t(i)) = static_cast<unsigned char>(v >> (8 * i));
}

// Changes a meta field and fixes the checksum, so that only the field is wrong.
void setMeta(Bytes& b, std::size_t page, std::function<void(Meta&)> change) {
  Meta m;
  ASSERT_EQ(decodeMeta(b.data() + page * P, m), MetaCheck::ok);
  change(m);
  Bytes fresh(P, 0);
  encodeMeta(m, page, fresh.data());
  std::copy(fresh.begin(), fresh.end(), b.begin() + std::ptrdiff_t(page * P));
}

// A branch page of (key, child) elements.
void makeBranch(Bytes& b, std::size_t page, const std::vector<std::pair<std::string, std::uint64_t>>& elems) {
  std::fill(b.begin() + std::ptrdiff_t(page * P), b.begin() + std::ptrdiff_t((page + 1) * P), 0);
  std::size_t at = page * P, data = 16 + 16 * elems.size();
  set(b, at, 8, page);
  set(b, at + 8, 2, kBranchPage);
  set(b, at + 10, 2, elems.size());
  for (std::size_t i = 0; i < elems.size(); ++i) {
    std::size_t e = 16 + 16 * i;
    set(b, at + e, 4, data - e);
    set(b, at + e + 4, 4, elems[i].first.size());
    set(b, at + e + 8, 8, elems[i].second);
    std::copy(elems[i].first.begin(), elems[i].first.end(), b.begin() + std::ptrdiff_t(at + data));
    data += elems[i].first.size();
  }
}

// A one-element branch page naming `child`.
void makeBranch(Bytes& b, std::size_t page, std::uint64_t child) { makeBranch(b, page, {{"preferences", child}}); }

// A leaf page of plain keys with empty values, in the order given.
void makeLeaf(Bytes& b, std::size_t page, const std::vector<std::string>& keys) {
  std::fill(b.begin() + std::ptrdiff_t(page * P), b.begin() + std::ptrdiff_t((page + 1) * P), 0);
  std::size_t at = page * P, data = 16 + 16 * keys.size();
  set(b, at, 8, page);
  set(b, at + 8, 2, kLeafPage);
  set(b, at + 10, 2, keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t e = 16 + 16 * i;
    set(b, at + e + 4, 4, data - e);
    set(b, at + e + 8, 4, keys[i].size());
    std::copy(keys[i].begin(), keys[i].end(), b.begin() + std::ptrdiff_t(at + data));
    data += keys[i].size();
  }
}

// The paged file with its bucket's tree (root page 4) made of a branch over two leaves on
// the former free pages 2 and 3, and an empty freelist.
void bucketOverTwoLeaves(Bytes& b, const std::vector<std::string>& left, const std::vector<std::string>& right) {
  makeBranch(b, 4, {{"a", 2}, {"m", 3}});
  makeLeaf(b, 2, left);
  makeLeaf(b, 3, right);
  set(b, 6 * P + 10, 2, 0);
}

enum class Fails { open, read, write };

struct Case {
  const char* name;
  bool paged;
  std::function<void(Bytes&)> damage;
  Fails fails;  // the first step that must fail; all later ones fail too, except reading
};

// Offsets in the inline file: top-level leaf page 4, its element, the bucket value.
constexpr std::size_t kLeaf = 4 * P, kElem = kLeaf + 16, kValue = kLeaf + 32 + 11, kInline = kValue + 16;

const Case kCases[] = {
    {"text file", false, [](Bytes& b) { b.assign(40000, 'x'); }, Fails::open},
    {"short garbage", false, [](Bytes& b) { b.assign(100, 0x5A); }, Fails::open},
    {"truncated below two pages", false, [](Bytes& b) { b.resize(5000); }, Fails::open},
    {"truncated inside the tree", false, [](Bytes& b) { b.resize(20000); }, Fails::open},
    {"page size not a power of two", false,
     [](Bytes& b) {
       setMeta(b, 0, [](Meta& m) { m.pageSize = 3000; });
       setMeta(b, 1, [](Meta& m) { m.pageSize = 3000; });
     },
     Fails::open},
    {"page size far too large", false, [](Bytes& b) { setMeta(b, 0, [](Meta& m) { m.pageSize = 1u << 30; }); },
     Fails::open},
    {"page size larger than written", false,
     [](Bytes& b) {
       setMeta(b, 0, [](Meta& m) { m.pageSize = 8192; });
       setMeta(b, 1, [](Meta& m) { m.pageSize = 8192; });
     },
     Fails::open},
    {"no valid meta", false,
     [](Bytes& b) {
       b[16] ^= 1;
       b[P + 16] ^= 1;
     },
     Fails::open},
    {"high-water page beyond the file", false, [](Bytes& b) { setMeta(b, 0, [](Meta& m) { m.highWater = 1000; }); },
     Fails::open},
    // The next id would wrap to 0 and the write would be lost behind the other meta.
    {"transaction id at its limit", false, [](Bytes& b) { setMeta(b, 0, [](Meta& m) { m.txid = ~0ull; }); },
     Fails::write},
    {"root out of range", false, [](Bytes& b) { setMeta(b, 0, [](Meta& m) { m.root = 99; }); }, Fails::read},
    {"root is a meta page", false, [](Bytes& b) { setMeta(b, 0, [](Meta& m) { m.root = 1; }); }, Fails::read},
    {"root is the freelist", false, [](Bytes& b) { setMeta(b, 0, [](Meta& m) { m.root = 5; }); }, Fails::read},
    {"page id differs from its place", false, [](Bytes& b) { set(b, kLeaf, 8, 7); }, Fails::read},
    {"unknown page type", false, [](Bytes& b) { set(b, kLeaf + 8, 2, 0x08); }, Fails::read},
    {"element count beyond the page", false, [](Bytes& b) { set(b, kLeaf + 10, 2, 0xFFFF); }, Fails::read},
    {"key beyond the page", false, [](Bytes& b) { set(b, kElem + 8, 4, 0xFFFFFF00u); }, Fails::read},
    {"value beyond the page", false, [](Bytes& b) { set(b, kElem + 12, 4, 5000); }, Fails::read},
    {"overflow past the high-water page", false, [](Bytes& b) { set(b, kLeaf + 12, 4, 0xFFFFFFFFu); }, Fails::read},
    {"bucket value too short", false, [](Bytes& b) { set(b, kElem + 12, 4, 8); }, Fails::read},
    {"inline page count too large", false, [](Bytes& b) { set(b, kInline + 10, 2, 200); }, Fails::read},
    {"inline page not a leaf", false, [](Bytes& b) { set(b, kInline + 8, 2, kBranchPage); }, Fails::read},
    {"branch naming itself", false, [](Bytes& b) { makeBranch(b, 4, 4); }, Fails::read},
    {"cycle through two pages", false,
     [](Bytes& b) {
       makeBranch(b, 4, 2);
       makeBranch(b, 2, 4);
     },
     Fails::read},
    {"empty branch", false,
     [](Bytes& b) {
       makeBranch(b, 4, 2);
       set(b, kLeaf + 10, 2, 0);
     },
     Fails::read},
    // Readable, but a write would put pages over live ones.
    {"leaf overflows into the freelist", false, [](Bytes& b) { set(b, kLeaf + 12, 4, 1); }, Fails::write},
    {"freelist lists the root", false, [](Bytes& b) { set(b, 5 * P + 24, 8, 4); }, Fails::write},
    {"freelist lists a meta page", false, [](Bytes& b) { set(b, 5 * P + 16, 8, 1); }, Fails::write},
    {"freelist out of order", false,
     [](Bytes& b) {
       set(b, 5 * P + 16, 8, 3);
       set(b, 5 * P + 24, 8, 2);
     },
     Fails::write},
    {"freelist count beyond its page", false, [](Bytes& b) { set(b, 5 * P + 10, 2, 1000); }, Fails::write},
    {"long freelist count beyond its page", false,
     [](Bytes& b) {
       set(b, 5 * P + 10, 2, 0xFFFF);
       set(b, 5 * P + 16, 8, ~0ull);
     },
     Fails::write},
    {"freelist page of the wrong type", false, [](Bytes& b) { set(b, 5 * P + 8, 2, kLeafPage); }, Fails::write},
    {"nested bucket rooted at the top-level leaf", true, [](Bytes& b) { set(b, 5 * P + 32 + 11, 8, 5); }, Fails::write},
    {"nested bucket rooted at the freelist", true, [](Bytes& b) { set(b, 5 * P + 32 + 11, 8, 6); }, Fails::read},
    // Keys must be strictly ascending in every page, and lie in their branch element's range.
    {"leaf keys out of order", true,
     [](Bytes& b) {
       makeLeaf(b, 4, {"controls", "a"});
     },
     Fails::read},
    {"leaf keys repeated", true,
     [](Bytes& b) {
       makeLeaf(b, 4, {"controls", "controls"});
     },
     Fails::read},
    {"empty keys repeated", true,
     [](Bytes& b) {
       makeLeaf(b, 4, {"", "", "controls"});
     },
     Fails::read},
    {"inline leaf keys out of order", false,
     [](Bytes& b) {
       // The inline page holds "controls"; a second element with the same key, packed after it.
       set(b, kInline + 10, 2, 2);
       std::copy_n(b.begin() + std::ptrdiff_t(kInline + 16), 16, b.begin() + std::ptrdiff_t(kInline + 32));
       set(b, kInline + 32 + 4, 4, get32(b.data() + kInline + 16 + 4) - 16);
     },
     Fails::read},
    {"branch keys out of order", true,
     [](Bytes& b) {
       bucketOverTwoLeaves(b, {"controls"}, {"x"});
       makeBranch(b, 4, {{"m", 3}, {"a", 2}});
     },
     Fails::read},
    {"key below its branch element's range", true, [](Bytes& b) { bucketOverTwoLeaves(b, {"b"}, {"controls"}); },
     Fails::write},
    {"key above its branch element's range", true,
     [](Bytes& b) {
       bucketOverTwoLeaves(b, {"controls", "x"}, {"y"});
     },
     Fails::write},
};

TEST(PrefsdbDamage, EveryDamageIsAnErrorAndTheFileStaysAsItWas) {
  const Bytes inlineFile = goodFile(false), pagedFile = goodFile(true);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.file("preferences.db");
    Bytes damaged = c.paged ? pagedFile : inlineFile;
    c.damage(damaged);
    writeFile(path, damaged);

    auto db = DB::open(path);
    EXPECT_EQ(bool(db.err), c.fails == Fails::open);
    if (db.err) EXPECT_EQ(db.err.kind(), qs::ErrorKind::damaged) << db.err.message();
    if (!db.err) {
      qs::Error read = readDoc(*db.value);
      EXPECT_EQ(bool(read), c.fails == Fails::read) << read.message();
      qs::Error write = putDoc(*db.value, "{\"new\":true}");
      EXPECT_TRUE(write);
      EXPECT_EQ(write.kind(), qs::ErrorKind::damaged) << write.message();
      db.value.reset();
    }
    EXPECT_EQ(readFile(path), damaged);
  }
}

// The same branch over two leaves with every key in its range reads and takes writes: the
// range check refuses only what a lookup would miss.
TEST(PrefsdbDamage, BranchWithKeysInRangeIsNotDamaged) {
  TempDir dir;
  auto path = dir.file("preferences.db");
  Bytes file = goodFile(true);
  bucketOverTwoLeaves(file, {"controls"}, {"x"});
  writeFile(path, file);
  auto db = DB::open(path);
  ASSERT_FALSE(db.err) << db.err.message();
  ASSERT_FALSE(putDoc(*db.value, "{\"b\":2}"));
  std::string got;
  ASSERT_FALSE(db.value->view([&](Tx& tx) -> qs::Error {
    auto b = tx.bucket("preferences");
    if (b.err || !b.value) return b.err ? b.err : qs::Error::make("no bucket");
    for (const char* k : {"controls", "x"}) {
      auto v = b.value->get(k);
      if (v.err || !v.value) return v.err ? v.err : qs::Error::make(std::string("missing ") + k);
      got += std::string(*v.value) + ";";
    }
    return {};
  }));
  EXPECT_EQ(got, "{\"b\":2};;");
}

// A fuzz finding: the root leaf holds 63 keys, mostly empty and out of order. Writing to it
// used to split it under a branch whose keys were out of order, so that the write was
// acknowledged and then not found.
TEST(PrefsdbDamage, RootLeafWithKeysOutOfOrderRefusesTheWrite) {
  std::ifstream in(QS_SOURCE_DIR "/tests/fuzz/corpus/prefsdb/lost-write-1024", std::ios::binary);
  const Bytes fixture(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(fixture.size(), 4111u);
  TempDir dir;
  auto path = dir.file("preferences.db");
  writeFile(path, fixture);
  auto db = DB::open(path);
  ASSERT_FALSE(db.err) << db.err.message();
  EXPECT_EQ(db.value->pageSize(), 1024u);
  qs::Error read = readDoc(*db.value);
  EXPECT_NE(read.message().find("damaged"), std::string::npos) << read.message();
  qs::Error write = putDoc(*db.value, "{\"new\":true}");
  EXPECT_NE(write.message().find("damaged"), std::string::npos) << write.message();
  db.value.reset();
  EXPECT_EQ(readFile(path), fixture);
}

#ifndef _WIN32
// A sparse file far larger than memory: the bytes written, zeros up to `length`.
class SparseFileSystem final : public FileSystem {
 public:
  SparseFileSystem(Bytes head, std::uint64_t length) : head_(std::move(head)), length_(length) {}
  bool written = false;

  qs::Result<std::unique_ptr<File>> open(const std::string&, bool, std::uint32_t) override {
    return std::unique_ptr<File>(new Handle(*this));
  }
  std::uint32_t pageSize() override { return 4096; }

 private:
  struct Handle final : File {
    explicit Handle(SparseFileSystem& fs) : fs(fs) {}
    SparseFileSystem& fs;
    qs::Result<bool> tryLock(bool) override { return true; }
    qs::Result<std::uint64_t> size() override { return fs.length_; }
    qs::Result<std::size_t> readAt(void* buf, std::size_t n, std::uint64_t offset) override {
      if (offset >= fs.length_) return std::size_t{0};
      n = std::size_t(std::min<std::uint64_t>(n, fs.length_ - offset));
      std::memset(buf, 0, n);
      if (offset < fs.head_.size())
        std::memcpy(buf, fs.head_.data() + offset, std::min<std::size_t>(n, fs.head_.size() - std::size_t(offset)));
      return n;
    }
    qs::Error writeAt(const void*, std::size_t, std::uint64_t) override { return mark(); }
    qs::Error truncate(std::uint64_t) override { return mark(); }
    qs::Error sync() override { return {}; }
    qs::Error close() override { return {}; }
    qs::Error mark() {
      fs.written = true;
      return qs::Error::make("read-only test file");
    }
  };
  Bytes head_;
  std::uint64_t length_;
};

// A page whose overflow count is 0xFFFFFFFF, in a file long enough to hold it: the page
// is 4 TiB, which the store cannot hold in memory, so reading it is an error rather
// than a read into a buffer sized as if the count had wrapped to zero.
TEST(PrefsdbDamage, PageOfTheLargestOverflowInAHugeSparseFile) {
  constexpr std::uint32_t Q = 1024;
  const std::uint64_t highWater = (std::uint64_t{1} << 32) + 8;
  Bytes head(5 * Q, 0);
  for (std::uint64_t i = 0; i < 2; ++i) {
    Meta m;
    m.pageSize = Q;
    m.root = 4;
    m.freelist = 2;
    m.highWater = highWater;
    m.txid = 2 + i;
    encodeMeta(m, i, head.data() + i * Q);
  }
  writePageHeader(head.data() + 2 * Q, PageHeader{2, kFreelistPage, 0, 0});
  writePageHeader(head.data() + 4 * Q, PageHeader{4, kLeafPage, 0, 0xFFFFFFFFu});
  SparseFileSystem sparse(head, highWater * Q);

  // Keep the attempt to allocate the page from succeeding on a system that overcommits.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  rlimit capped = before;
  capped.rlim_cur = std::min<rlim_t>(before.rlim_max, rlim_t{1} << 40);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &capped), 0);

  Options o;
  o.fs = &sparse;
  auto db = DB::open("huge.db", o);
  ASSERT_FALSE(db.err) << db.err.message();
  EXPECT_TRUE(readDoc(*db.value));
  EXPECT_TRUE(putDoc(*db.value, "{}"));
  db.value.reset();
  ::setrlimit(RLIMIT_AS, &before);
  EXPECT_FALSE(sparse.written);
}
#endif

TEST(PrefsdbLock, SecondOpenTimesOutWhileTheFirstHoldsTheFile) {
  TempDir dir;
  auto path = dir.file("p.db");
  auto first = DB::open(path);
  ASSERT_FALSE(first.err);
  Options o;
  o.lockWait = std::chrono::milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  auto second = DB::open(path, o);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(second.err);
  EXPECT_EQ(second.err.kind(), qs::ErrorKind::busy) << second.err.message();
  EXPECT_GE(waited, std::chrono::milliseconds(250)) << "gives up only after the wait less 50 ms";

  first.value->close();
  EXPECT_FALSE(DB::open(path, o).err);
}

TEST(PrefsdbLock, WaiterGetsTheFileWhenReleasedWithinTheWait) {
  TempDir dir;
  auto path = dir.file("p.db");
  auto first = DB::open(path);
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(putDoc(*first.value, "{\"a\":1}"));
  // Nothing tells that the second open has begun to wait (it polls the lock): let go after
  // a pause well within its 1 s wait.
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first.value->close();
  });
  auto second = DB::open(path);  // waits up to 1 s
  holder.join();
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_FALSE(putDoc(*second.value, "{\"b\":2}"));
}

TEST(PrefsdbLock, ReadersShareTheFileAndExcludeAWriter) {
  TempDir dir;
  auto path = dir.file("p.db");
  ASSERT_FALSE(DB::open(path).err);
  Options ro;
  ro.readOnly = true;
  ro.lockWait = std::chrono::milliseconds(100);
  auto a = DB::open(path, ro), b = DB::open(path, ro);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_FALSE(readDoc(*a.value));
  EXPECT_TRUE(putDoc(*a.value, "{}"));
  Options rw;
  rw.lockWait = std::chrono::milliseconds(100);
  EXPECT_TRUE(DB::open(path, rw).err);
}

}  // namespace
