// The database file byte for byte: what a new file holds, what a write puts where, the
// inline and overflow rules, the long freelist form, other page sizes, meta fallback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "db.h"
#include "format.h"
#include "memfs.h"

namespace fs = std::filesystem;
using namespace qs::prefsdb;
using Bytes = std::vector<unsigned char>;

namespace {

// Little-endian helpers and the checksum, written independently of the store.
std::uint64_t le(const Bytes& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  // Bytes are taken from the highest address down, so the last one shifted in is the lowest: 00 10
  // at width 2 gives 0x1000 = 4096. The checked at() throws on an offset outside the buffer, so a
  // wrong page number fails the test instead of reading stray memory.
  for (int i = width - 1; i >= 0; --i) v = v << 8 | b.at(at + std::size_t(i));
  return v;
}
void setLe(Bytes& b, std::size_t at, int width, std::uint64_t v) {
  // The shift reaches at most 56 at width 8, so it stays within the 64-bit value; bits above the
  // given width are dropped.
  for (int i = 0; i < width; ++i) b.at(at + std::size_t(i)) = static_cast<unsigned char>(v >> (8 * i));
}
// 64-bit FNV-1a: the XOR comes before the multiply, and swapping the two gives a different hash.
// The range is not checked, so from + n must lie inside the buffer.
std::uint64_t checksum(const Bytes& b, std::size_t from, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= b[from + i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Tests fill this by position, so the field order matters: {3, 2, 4, 0} means root 3, freelist 2,
// high water 4, transaction 0.
struct ExpectedMeta {
  std::uint64_t root, freelist, highWater, txid;
};

// A whole meta page as it must be on disk.
Bytes metaPage(std::uint32_t P, std::uint64_t id, ExpectedMeta m) {
  // Starting from zeros matters because tests compare the whole page: the bytes not set below,
  // such as 10 to 15, 28 to 31, 40 to 47 and the rest after 80, must be zero in the file too.
  Bytes b(P, 0);
  setLe(b, 0, 8, id);
  setLe(b, 8, 2, 0x04);
  setLe(b, 16, 4, 0xED0CDAED);
  setLe(b, 20, 4, 2);
  setLe(b, 24, 4, P);
  setLe(b, 32, 8, m.root);
  setLe(b, 48, 8, m.freelist);
  setLe(b, 56, 8, m.highWater);
  setLe(b, 64, 8, m.txid);
  // Has to be the last step, because it covers bytes 16 to 71, from the magic number through the
  // transaction id. The page id and flags in front of them are outside the sum.
  setLe(b, 72, 8, checksum(b, 16, 56));
  return b;
}

// The page argument is an index, not a byte offset, and the iterators are unchecked, so the buffer
// must reach the end of the last page asked for.
Bytes slice(const Bytes& b, std::size_t page, std::size_t P, std::size_t pages = 1) {
  return Bytes(b.begin() + std::ptrdiff_t(page * P), b.begin() + std::ptrdiff_t((page + pages) * P));
}

// One leaf element plus key and value appended to a page image under construction.
struct LeafBuilder {
  // Held by reference and written in place: the buffer must already have its full size and must
  // not be reallocated while the builder is in use.
  Bytes& b;
  std::size_t base;   // where the page (image) starts
  std::size_t count;  // elements planned
  std::size_t data;   // next key position
  std::size_t i = 0;
  // Keys start right after the element table, so the number of elements must be known up front.
  // For one element in a page at 0, the first key lands at 0 + 16 + 16 = 32.
  LeafBuilder(Bytes& bytes, std::size_t at, std::size_t n) : b(bytes), base(at), count(n), data(at + 16 + 16 * n) {}
  void add(std::uint32_t flags, const std::string& key, const Bytes& value) {
    std::size_t e = base + 16 + 16 * i++;
    setLe(b, e, 4, flags);
    // The position is relative to the element itself, not to the page: with one element at 16 and
    // its key at 32, the stored number is 16.
    setLe(b, e + 4, 4, data - e);
    setLe(b, e + 8, 4, key.size());
    setLe(b, e + 12, 4, value.size());
    std::memcpy(b.data() + data, key.data(), key.size());
    std::memcpy(b.data() + data + key.size(), value.data(), value.size());
    // Key, value and next key are packed with no padding, so the following element's key begins
    // directly after this value.
    data += key.size() + value.size();
  }
};

// The four fields fill exactly 16 bytes (8 + 2 + 2 + 4). The offset is a parameter because an
// inline bucket carries the same header in the middle of a value.
void header(Bytes& b, std::size_t at, std::uint64_t id, std::uint16_t flags, std::uint16_t count,
            std::uint32_t overflow) {
  setLe(b, at, 8, id);
  setLe(b, at + 8, 2, flags);
  setLe(b, at + 10, 2, count);
  setLe(b, at + 12, 4, overflow);
}

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class TempDir {
 public:
  TempDir() {
    // The process id separates test processes running at the same time, and the atomic counter
    // separates directories within one process.
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() / ("prefsdb-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path_);
  }
  // Tests declare the directory before any database in it, so reverse destruction order closes the
  // database before its files are removed.
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

Bytes readFile(const std::string& p, std::size_t limit = SIZE_MAX) {
  std::ifstream f(p, std::ios::binary);
  // The limit caps the allocation as well as the read, which lets a test look at the front of a
  // very large sparse file without loading all of it.
  Bytes b(std::min<std::uintmax_t>(fs::file_size(p), limit));
  f.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
  return b;
}
void writeFile(const std::string& p, const Bytes& b) {
  // Truncation makes the file exactly as long as the buffer; without it a shorter image would keep
  // the old tail.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

std::unique_ptr<DB> mustOpen(const std::string& path, Options o = {}) {
  auto r = DB::open(path, o);
  // EXPECT records a failure but does not stop the test, so callers that go on to use the database
  // check the returned pointer themselves.
  EXPECT_FALSE(r.err) << r.err.message();
  return std::move(r.value);
}

// Runs one update, and so one transaction, per call; tests count on this when they predict
// transaction ids and page numbers. The returned error is true on failure, hence the ASSERT_FALSE
// around calls.
qs::Error putDoc(DB& db, const std::string& value) {
  return db.update([&](Tx& tx) -> qs::Error {
    auto b = tx.createBucketIfNotExists("preferences");
    if (b.err) return b.err;
    return b.value->put("controls", value);
  });
}

// The stored document, "<none>" when absent, "<error: ...>" on failure.
std::string getDoc(DB& db) {
  // Stays unchanged both when the bucket is missing and when the bucket exists without the key, so
  // the two cases look the same to a caller.
  std::string out = "<none>";
  auto err = db.view([&](Tx& tx) -> qs::Error {
    auto b = tx.bucket("preferences");
    if (b.err) return b.err;
    if (!b.value) return {};
    auto v = b.value->get("controls");
    if (v.err) return v.err;
    // Copied into an owned string while the read transaction is still open, so the result does not
    // depend on it afterwards.
    if (v.value) out = std::string(*v.value);
    return {};
  });
  if (err) return "<error: " + err.message() + ">";
  return out;
}

void writeOnce(const std::string& path, const std::string& value, Options o = {}) {
  // The database is local, so it is closed on return and the caller can inspect the finished file
  // or open it again. A failed ASSERT here leaves only this helper, not the calling test.
  auto db = mustOpen(path, o);
  ASSERT_TRUE(db);
  ASSERT_FALSE(putDoc(*db, value));
}

constexpr std::uint32_t P = 4096;

TEST(PrefsdbFormat, NewFileHoldsFourPagesThenZeros) {
  TempDir dir;
  auto path = dir.file("preferences.db");
  {
    // The inner scope closes the database before the file's bytes are examined. Reading the absent
    // document must leave the new file as it was created.
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(getDoc(*db), "<none>");
  }
#ifndef _WIN32  // Windows files have no permission bits
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  Bytes f = readFile(path);
  ASSERT_EQ(f.size(), 32768u);
  // Both metas describe the same empty state and differ in page id, transaction id and therefore
  // checksum. Page 1 has the higher id, so it is the current one and the first write will carry id
  // 2.
  EXPECT_EQ(slice(f, 0, P), metaPage(P, 0, {3, 2, 4, 0}));
  EXPECT_EQ(slice(f, 1, P), metaPage(P, 1, {3, 2, 4, 1}));
  Bytes freelist(P, 0), leaf(P, 0);
  header(freelist, 0, 2, 0x10, 0, 0);
  header(leaf, 0, 3, 0x02, 0, 0);
  EXPECT_EQ(slice(f, 2, P), freelist);
  EXPECT_EQ(slice(f, 3, P), leaf);
  // Four pages use 16384 bytes of the 32768; the other half is only reserved space and must read
  // as zeros.
  EXPECT_EQ(Bytes(f.begin() + 4 * P, f.end()), Bytes(f.size() - 4 * P, 0));
}

// The top-level leaf holding "preferences" with an inline bucket holding "controls".
Bytes inlineRootLeaf(std::uint64_t id, const std::string& doc) {
  // For the 18-byte document {"cameraSpeed": 2} this comes to 16 + 16 + 16 + 8 + 18 = 74 bytes.
  // The first 16 stay zero, and a bucket root of 0 is what marks the bucket as inline.
  Bytes value(16 + 16 + 16 + 8 + doc.size(), 0);  // bucket header, page header, element, key, value
  // The embedded page starts after the bucket header and has id 0, as it occupies no page of its
  // own.
  header(value, 16, 0, 0x02, 1, 0);
  LeafBuilder inner(value, 16, 1);
  inner.add(0, "controls", toBytes(doc));
  Bytes page(P, 0);
  header(page, 0, id, 0x02, 1, 0);
  LeafBuilder outer(page, 0, 1);
  // Flag 1 says the value is a bucket; the plain document inside was added with flag 0.
  outer.add(1, "preferences", value);
  return page;
}

TEST(PrefsdbFormat, FirstWriteGoesToPageZeroWithNewRootAndFreelist) {
  TempDir dir;
  auto path = dir.file("preferences.db");
  // Creates the file and closes it at once, so the bytes saved next are the state before any
  // write.
  mustOpen(path).reset();
  Bytes before = readFile(path);
  const std::string doc = R"({"cameraSpeed": 2})";
  writeOnce(path, doc);

  Bytes f = readFile(path);
  ASSERT_EQ(f.size(), 32768u);
  // Pages 2 and 3 still belong to the state of transaction 1, so the write takes new pages: 4 for
  // the top leaf and 5 for the freelist, moving the high-water mark to 6. The even transaction id
  // 2 goes to page 0.
  EXPECT_EQ(slice(f, 0, P), metaPage(P, 0, {4, 5, 6, 2}));
  // The previous meta must stay untouched: it keeps the last state readable if the new meta turns
  // out to be invalid.
  EXPECT_EQ(slice(f, 1, P), slice(before, 1, P));
  EXPECT_EQ(slice(f, 4, P), inlineRootLeaf(4, doc));
  Bytes freelist(P, 0);
  header(freelist, 0, 5, 0x10, 2, 0);
  // The old freelist page 2 and old root page 3 are listed as free now, ready for the next
  // transaction.
  setLe(freelist, 16, 8, 2);
  setLe(freelist, 24, 8, 3);
  EXPECT_EQ(slice(f, 5, P), freelist);

  auto db = mustOpen(path);
  EXPECT_EQ(getDoc(*db), doc);
}

TEST(PrefsdbFormat, SecondWriteUsesPageOneAndReusesEarlierFreePages) {
  TempDir dir;
  auto path = dir.file("preferences.db");
  auto db = mustOpen(path);
  ASSERT_FALSE(putDoc(*db, "{}"));
  ASSERT_FALSE(putDoc(*db, "{\"a\":1}"));  // same open database: pages 4 and 5 are still read by meta 2
  db.reset();

  Bytes f = readFile(path);
  // Transaction 3 takes pages 2 and 3, which transaction 2 had released, so the high-water mark
  // stays at 6. The two states swap places in the file instead of making it grow.
  EXPECT_EQ(slice(f, 1, P), metaPage(P, 1, {2, 3, 6, 3}));
  EXPECT_EQ(slice(f, 2, P), inlineRootLeaf(2, "{\"a\":1}"));
  Bytes freelist(P, 0);
  header(freelist, 0, 3, 0x10, 2, 0);
  setLe(freelist, 16, 8, 4);
  setLe(freelist, 24, 8, 5);
  EXPECT_EQ(slice(f, 3, P), freelist);
  EXPECT_EQ(le(f, 64, 8), 2u);  // page 0 keeps transaction 2
}

TEST(PrefsdbFormat, ValueSizeDecidesInlineOrOwnPages) {
  // The limit is a quarter page for the embedded page image: 16 + 16 + 8 + 984 = 1024 = 4096 / 4
  // is inline, one byte more is not. A value of 4056 bytes fills one page exactly, while 16384
  // needs 16424 bytes, five pages, hence overflow 4.
  struct Case {
    std::size_t size;
    bool inlined;
    std::uint32_t overflow;
    // The file grows once (high-water page + k + 1) x P reaches its size: when the bucket
    // has a page of its own, the freelist's page 6 gives (6 + 1 + 1) x 4096 = 32768.
    std::size_t fileSize;
  } cases[] = {
      {984, true, 0, 32768}, {985, false, 0, 65536}, {4096 - 16 - 16 - 8, false, 0, 65536}, {16384, false, 4, 65536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    auto path = dir.file("preferences.db");
    std::string doc(c.size, 'x');
    writeOnce(path, doc);
    Bytes f = readFile(path);
    EXPECT_EQ(f.size(), c.fileSize);
    // The first write after creation is transaction 2, whose meta is on page 0, so its root can be
    // read at byte 32 without comparing the two metas.
    std::uint64_t root = le(f, 32, 8);
    std::size_t r = root * P;
    ASSERT_EQ(le(f, r + 8, 2), 0x02u);
    ASSERT_EQ(le(f, r + 10, 2), 1u);
    std::size_t e = r + 16;
    ASSERT_EQ(le(f, e, 4), 1u);  // a bucket
    // Element start plus key position plus key length: the value has no position field of its own
    // because it directly follows the key.
    std::size_t value = e + le(f, e + 4, 4) + le(f, e + 8, 4);
    std::uint64_t bucketRoot = le(f, value, 8);
    if (c.inlined) {
      EXPECT_EQ(bucketRoot, 0u);
      // The bucket header counts towards the stored value but not towards the inline limit, so the
      // 984-byte document gives 1040 here.
      EXPECT_EQ(le(f, e + 12, 4), 16 + 16 + 16 + 8 + c.size);
    } else {
      // Just the bucket header is left in the top leaf once the bucket has its own page.
      EXPECT_EQ(le(f, e + 12, 4), 16u);
      std::size_t leaf = bucketRoot * P;
      EXPECT_EQ(le(f, leaf, 8), bucketRoot);
      EXPECT_EQ(le(f, leaf + 8, 2), 0x02u);
      EXPECT_EQ(le(f, leaf + 10, 2), 1u);
      EXPECT_EQ(le(f, leaf + 12, 4), c.overflow);
      EXPECT_EQ(le(f, leaf + 16 + 12, 4), c.size);
      // A new file uses four pages; the 16384-byte document adds five for the bucket leaf, one for
      // the top leaf and one for the freelist, 11 in total.
      EXPECT_EQ(le(f, 56, 8), 4 + 1 + c.overflow + 1 + 1) << "bucket leaf, top leaf, freelist";
    }
    auto db = mustOpen(path);
    EXPECT_EQ(getDoc(*db), doc);
  }
}

TEST(PrefsdbFormat, BucketMovesBetweenInlineAndPages) {
  TempDir dir;
  auto path = dir.file("preferences.db");
  auto db = mustOpen(path);
  // The sizes step through the storage forms in one open database: inline, one page of its own, a
  // page with overflow, then inline again.
  const std::string sizes[] = {std::string(10, 'a'), std::string(3000, 'b'), std::string(20000, 'c'),
                               std::string(5, 'd')};
  for (const auto& doc : sizes) {
    ASSERT_FALSE(putDoc(*db, doc));
    EXPECT_EQ(getDoc(*db), doc);
  }
  db.reset();
  db = mustOpen(path);
  EXPECT_EQ(getDoc(*db), sizes[3]);
  // Inline again: the file names no page for the bucket and lists the freed ones.
  Bytes f = readFile(path);
  std::uint64_t txid0 = le(f, 64, 8), txid1 = le(f, P + 64, 8);
  // Takes the meta with the higher transaction id. The four writes here carry ids 2 to 5, so the
  // last one is on page 1.
  std::size_t meta = txid1 > txid0 ? P : 0;
  std::size_t root = le(f, meta + 32, 8) * P;
  std::size_t e = root + 16;
  EXPECT_EQ(le(f, e + le(f, e + 4, 4) + le(f, e + 8, 4), 8), 0u);
}

// A file whose freelist is already in the long form, read and written back.
TEST(PrefsdbFormat, LongFreelistFormIsReadAndWritten) {
  constexpr std::uint32_t Q = 1024;
  constexpr std::uint64_t F = 66000;  // free ids
  // One slot more than the ids, because the long form stores the real count in front of them: (16
  // + 8 x 66001) / 1024 + 1 = 516 pages. The free pages then start at 519 and the high-water mark
  // is 66519.
  const std::uint64_t flPages = (16 + 8 * (F + 1)) / Q + 1;
  const std::uint64_t firstFree = 3 + flPages, hw = firstFree + F;
  TempDir dir;
  auto path = dir.file("preferences.db");
  {
    // Pages 0-1 metas, 2 the empty top-level leaf, 3.. the freelist, then the free pages.
    Bytes head((3 + flPages) * Q, 0);
    // Both metas point at the same root and freelist; ids 2 and 3 make the next write transaction
    // 4, which goes to page 0.
    auto meta = metaPage(Q, 0, {2, 3, hw, 2});
    std::copy(meta.begin(), meta.end(), head.begin());
    meta = metaPage(Q, 1, {2, 3, hw, 3});
    std::copy(meta.begin(), meta.end(), head.begin() + Q);
    header(head, 2 * Q, 2, 0x02, 0, 0);
    // 66000 does not fit the 16-bit count field, so it holds the marker 0xFFFF. The real count is
    // in the first slot at byte 16 and the ids begin at byte 24.
    header(head, 3 * Q, 3, 0x10, 0xFFFF, std::uint32_t(flPages - 1));
    setLe(head, 3 * Q + 16, 8, F);
    for (std::uint64_t i = 0; i < F; ++i) setLe(head, 3 * Q + 24 + 8 * i, 8, firstFree + i);
    writeFile(path, head);
    // Extends the file to the high-water mark, about 68 MB, with zeros; the free pages need no
    // content because nothing refers to them.
    fs::resize_file(path, hw * Q);  // sparse
  }
  writeOnce(path, "{}");

  // The first 2048 pages are enough: the new freelist runs from page 520 up to page 1039.
  Bytes f = readFile(path, 2048 * Q);
  std::size_t meta = 0;
  ASSERT_EQ(le(f, meta + 64, 8), 4u);
  std::uint64_t fl = le(f, meta + 48, 8);
  // The write took the lowest free id for the top-level leaf (the bucket is inline),
  // then the lowest run for the freelist sized by the ids it then had to hold.
  const std::uint64_t n = (F - 1) + 1 + flPages;  // free ids less the leaf, plus freed root and freelist
  // With n = 65999 + 1 + 516 = 66516, this gives 520 pages.
  const std::uint64_t k = (16 + 8 * (n + 1)) / Q + 1;
  EXPECT_EQ(le(f, meta + 32, 8), firstFree);
  EXPECT_EQ(fl, firstFree + 1);
  std::size_t at = fl * Q;
  EXPECT_EQ(le(f, at + 8, 2), 0x10u);
  EXPECT_EQ(le(f, at + 10, 2), 0xFFFFu);
  EXPECT_EQ(le(f, at + 12, 4), k - 1);
  // The freelist was sized for 66516 ids, but the 520 pages it then occupies are no longer free,
  // so 65996 ids are written. That is still above 65534, so the long form remains. The set also
  // yields the ids in ascending order, which the file must follow.
  std::set<std::uint64_t> expect;
  expect.insert(2);
  for (std::uint64_t i = 3; i < 3 + flPages; ++i) expect.insert(i);
  for (std::uint64_t i = firstFree + 1 + k; i < hw; ++i) expect.insert(i);
  ASSERT_EQ(le(f, at + 16, 8), expect.size());
  std::size_t i = 0;
  for (std::uint64_t id : expect) ASSERT_EQ(le(f, at + 24 + 8 * i++, 8), id) << i;

  auto db = mustOpen(path);
  EXPECT_EQ(getDoc(*db), "{}");
}

TEST(PrefsdbFormat, LongFormStartsAt65535Ids) {
  EXPECT_EQ(freelistPageCount(65534, 4096), (16 + 8 * 65534) / 4096 + 1);
  EXPECT_EQ(freelistPageCount(65535, 4096), (16 + 8 * 65536) / 4096 + 1);
  // 510 ids need 16 + 4080 = 4096 bytes, which fill a page exactly, yet the formula adds one more
  // page; 509 ids stay at one.
  EXPECT_EQ(freelistPageCount(510, 4096), 2u);
  EXPECT_EQ(freelistPageCount(509, 4096), 1u);
  for (std::uint64_t n : {65534u, 65535u}) {
    std::vector<pgid> ids(n);
    for (std::uint64_t i = 0; i < n; ++i) ids[i] = i + 2;
    std::uint64_t pages = freelistPageCount(n, 4096);
    Bytes b(pages * 4096, 0);
    encodeFreelist(ids, 7, pages, 4096, b.data());
    bool isLong = n == 65535;
    EXPECT_EQ(le(b, 10, 2), isLong ? 0xFFFFu : n);
    if (isLong) EXPECT_EQ(le(b, 16, 8), n);
    // Ids start at 2, so the last of n ids is n + 1. The list begins 8 bytes later in the long
    // form, after the count.
    EXPECT_EQ(le(b, (isLong ? 24 : 16) + 8 * (n - 1), 8), n + 1);
  }
}

TEST(PrefsdbFormat, OtherPageSizesAreReadWithTheirOwn) {
  for (std::uint32_t q : {1024u, 16384u, 65536u}) {
    SCOPED_TRACE(q);
    TempDir dir;
    auto path = dir.file("preferences.db");
    Options o;
    o.pageSize = q;
    // The page size option is given for creation only; the later opens leave it out and must find
    // the size in the file.
    writeOnce(path, std::string(2000, 'q'), o);
    Bytes f = readFile(path);
    EXPECT_EQ(le(f, 24, 4), q);
    // Eight pages, but at least 32768 bytes: 1024-byte pages would give 8192, so the minimum
    // applies, while 16384-byte pages give 131072.
    EXPECT_EQ(f.size(), std::max<std::size_t>(32768, 8 * q));
    EXPECT_EQ(slice(f, 1, q), metaPage(q, 1, {3, 2, 4, 1}));

    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->pageSize(), q);
    EXPECT_EQ(getDoc(*db), std::string(2000, 'q'));
    db.reset();

    // With page 0's meta unreadable, the page size comes from the probe for page 1.
    f[20] ^= 0xFF;
    writeFile(path, f);
    db = mustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->pageSize(), q);
    // Page 1 still holds transaction 1, the state before the write, so the fallback shows an empty
    // store with the right page size.
    EXPECT_EQ(getDoc(*db), "<none>");
  }
}

TEST(PrefsdbFormat, InvalidMetaOnPageZeroFallsBackToPageOne) {
  struct Case {
    // The root case changes 4 to 5, a page that does exist, so only the checksum reveals the
    // damage.
    const char* name;
    std::size_t offset;  // byte of page 0 to change
  } cases[] = {{"magic", 16}, {"version", 20}, {"checksum", 72}, {"root under checksum", 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.file("preferences.db");
    writeOnce(path, "{\"x\":1}");
    Bytes f = readFile(path);
    f[c.offset] ^= 0x01;
    writeFile(path, f);
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(getDoc(*db), "<none>");  // page 1: transaction 1, the empty file
    // Continues from the state that was accepted, transaction 1, so the write becomes transaction
    // 2 and replaces the damaged meta on page 0.
    ASSERT_FALSE(putDoc(*db, "{\"y\":2}"));
    db.reset();
    f = readFile(path);
    EXPECT_EQ(le(f, 64, 8), 2u);  // transaction 2 rewrote page 0
    db = mustOpen(path);
    EXPECT_EQ(getDoc(*db), "{\"y\":2}");
  }
}

// Two writes leave two readable states: page 0 (root 4) holds "{}" and page 1 (root 2)
// holds "{"b":1}". Which one is read follows the transaction ids and validity alone.
TEST(PrefsdbFormat, CurrentMetaIsTheValidOneWithTheHigherIdPageZeroOnTies) {
  TempDir dir;
  auto path = dir.file("preferences.db");
  {
    auto db = mustOpen(path);
    ASSERT_FALSE(putDoc(*db, "{}"));
    ASSERT_FALSE(putDoc(*db, "{\"b\":1}"));
  }
  const Bytes written = readFile(path);
  struct Case {
    std::uint64_t txid0, txid1;
    bool valid0, valid1;
    const char* doc;
  } cases[] = {
      {2, 3, true, true, "{\"b\":1}"},  {5, 4, true, true, "{}"},  {3, 3, true, true, "{}"},
      {7, 3, false, true, "{\"b\":1}"}, {2, 9, true, false, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.txid0 << (c.valid0 ? "" : "!") << " " << c.txid1 << (c.valid1 ? "" : "!"));
    // A fresh copy for each case keeps both page trees intact: the first write lives in pages 4
    // and 5, the second in 2 and 3, so either meta leads to a complete document.
    Bytes f = written;
    auto m0 = metaPage(P, 0, {4, 5, 6, c.txid0}), m1 = metaPage(P, 1, {2, 3, 6, c.txid1});
    // Byte 72 is the lowest byte of the stored checksum; flipping it invalidates the meta but
    // leaves its transaction id readable. In the case {7, 3}, page 0 has the higher id and must
    // still lose.
    if (!c.valid0) m0[72] ^= 1;
    if (!c.valid1) m1[72] ^= 1;
    std::copy(m0.begin(), m0.end(), f.begin());
    std::copy(m1.begin(), m1.end(), f.begin() + P);
    writeFile(path, f);
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(getDoc(*db), c.doc);
  }
}

TEST(PrefsdbFormat, ShortFileIsExtendedByItsNextWriteNotByOpening) {
  TempDir dir;
  auto path = dir.file("preferences.db");
  writeOnce(path, "{}");
  Bytes f = readFile(path);
  f.resize(6 * P);  // everything up to the high-water page
  writeFile(path, f);
  {
    auto db = mustOpen(path);
    EXPECT_EQ(getDoc(*db), "{}");
  }
  // Opening and reading must not change a byte, even though six pages are 24576 bytes, less than
  // the usual 32768.
  EXPECT_EQ(readFile(path), f);
  writeOnce(path, "{\"b\":1}");
  EXPECT_EQ(fs::file_size(path), 32768u);
}

TEST(PrefsdbFormat, MissingFreelistIsRebuiltOnOpen) {
  TempDir dir;
  auto path = dir.file("preferences.db");
  writeOnce(path, "{}");
  Bytes f = readFile(path);
  // All bits set in the freelist field means that no freelist is stored. Root 4 and high water 6
  // stay as the write left them, so the free pages have to be worked out from what the root
  // reaches.
  auto meta = metaPage(P, 0, {4, ~0ull, 6, 2});
  std::copy(meta.begin(), meta.end(), f.begin());
  writeFile(path, f);

  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(getDoc(*db), "{}");
  db.reset();
  f = readFile(path);
  // No write was made through the test, so opening itself committed transaction 3. From root 4,
  // pages 2, 3 and 5 are unused; the new freelist takes page 2 and lists 3 and 5, while the root
  // stays at 4.
  EXPECT_EQ(slice(f, 1, P), metaPage(P, 1, {4, 2, 6, 3}));
  Bytes freelist(P, 0);
  header(freelist, 0, 2, 0x10, 2, 0);
  setLe(freelist, 16, 8, 3);
  setLe(freelist, 24, 8, 5);
  EXPECT_EQ(slice(f, 2, P), freelist);
}

TEST(PrefsdbFormat, LargeBucketsSplitByTheHalfPageRule) {
  // 40 elements of 124 bytes: the first piece stops before the element that would take
  // it past 2048 bytes (16 elements); the other 24 fit one page.
  // Six elements whose last two are large: no element from the third to the third-last
  // passes half a page, so the first piece ends three elements before the end.
  struct Case {
    // An element costs 16 + 8 + value bytes. With 100-byte values, 16 elements take 16 + 16 x 124
    // = 2000 bytes and a 17th would make 2124. In the second case the last piece holds 16 + 34 +
    // 3024 + 3024 = 6098 bytes, more than one page.
    std::vector<std::size_t> valueSizes;
    std::vector<std::uint16_t> leafCounts;
  };
  std::vector<Case> cases;
  cases.push_back({std::vector<std::size_t>(40, 100), {16, 24}});
  cases.push_back({{10, 10, 10, 10, 3000, 3000}, {3, 3}});
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.file("preferences.db");
    auto db = mustOpen(path);
    // All puts share one transaction, so the leaf counts show how one commit splits the bucket
    // rather than the sum of several writes.
    ASSERT_FALSE(db->update([&](Tx& tx) -> qs::Error {
      auto b = tx.createBucketIfNotExists("many");
      if (b.err) return b.err;
      for (std::size_t i = 0; i < c.valueSizes.size(); ++i) {
        char key[16];
        // Zero padding makes byte order equal insertion order, and each key is 8 bytes long, which
        // the sizes above depend on.
        std::snprintf(key, sizeof key, "key%05zu", i);
        if (auto e = b.value->put(key, std::string(c.valueSizes[i], char('a' + i % 26)))) return e;
      }
      return {};
    }));
    db.reset();
    Bytes f = readFile(path);
    std::size_t top = le(f, 32, 8) * P;
    std::size_t e = top + 16;
    std::uint64_t broot = le(f, e + le(f, e + 4, 4) + le(f, e + 8, 4), 8);
    std::size_t br = broot * P;
    ASSERT_EQ(le(f, br + 8, 2), 0x01u) << "a branch";
    ASSERT_EQ(le(f, br + 10, 2), c.leafCounts.size());
    for (std::size_t i = 0; i < c.leafCounts.size(); ++i) {
      // Branch elements are 16 bytes like leaf elements but laid out differently: key position at
      // 0, key length at 4, child page at 8.
      std::size_t el = br + 16 + 16 * i;
      std::uint64_t child = le(f, el + 8, 8);
      EXPECT_NE(child, broot);
      EXPECT_EQ(le(f, child * P + 10, 2), c.leafCounts[i]);
      // The branch key is the child's first key.
      std::size_t ce = child * P + 16;
      EXPECT_EQ(Bytes(f.begin() + std::ptrdiff_t(el + le(f, el, 4)),
                      f.begin() + std::ptrdiff_t(el + le(f, el, 4) + le(f, el + 4, 4))),
                Bytes(f.begin() + std::ptrdiff_t(ce + le(f, ce + 4, 4)),
                      f.begin() + std::ptrdiff_t(ce + le(f, ce + 4, 4) + le(f, ce + 8, 4))));
    }
  }
}

TEST(PrefsdbFormat, ManyKeysAndNestedBucketsSurviveReopening) {
  TempDir dir;
  auto path = dir.file("preferences.db");
  auto key = [](int i) {
    char k[16];
    // 7919 and 3000 share no factor, so the 3000 indexes give 3000 different keys in scattered
    // order; index 1 becomes k001919.
    std::snprintf(k, sizeof k, "k%06d", (i * 7919) % 3000);  // not in order
    return std::string(k);
  };
  {
    auto db = mustOpen(path);
    // Each round is a transaction of its own that adds 1000 new keys to trees already stored and
    // overwrites "t", so later rounds change existing pages and the last value is "2".
    for (int round = 0; round < 3; ++round) {
      ASSERT_FALSE(db->update([&](Tx& tx) -> qs::Error {
        auto outer = tx.createBucketIfNotExists("outer");
        if (outer.err) return outer.err;
        auto tiny = outer.value->createBucketIfNotExists("tiny");
        if (tiny.err) return tiny.err;
        if (auto e = tiny.value->put("t", std::to_string(round))) return e;
        auto big = outer.value->createBucketIfNotExists("big");
        if (big.err) return big.err;
        for (int i = round * 1000; i < (round + 1) * 1000; ++i)
          if (auto e = big.value->put(key(i), std::string(std::size_t(i % 50), 'v'))) return e;
        return {};
      }));
    }
  }
  auto db = mustOpen(path);
  ASSERT_FALSE(db->view([&](Tx& tx) -> qs::Error {
    auto outer = tx.bucket("outer");
    EXPECT_FALSE(outer.err);
    EXPECT_TRUE(outer.value);
    auto tiny = outer.value->bucket("tiny");
    auto t = tiny.value->get("t");
    EXPECT_EQ(std::string(t.value.value_or("?")), "2");
    auto big = outer.value->bucket("big");
    for (int i = 0; i < 3000; ++i) {
      auto v = big.value->get(key(i));
      EXPECT_FALSE(v.err);
      EXPECT_EQ(v.value.value_or("?").size(), std::size_t(i % 50)) << key(i);
    }
    // One key sorts after all stored keys and the other before them, so the search is tried past
    // both ends of the tree.
    EXPECT_FALSE(big.value->get("k999999").value.has_value());
    EXPECT_FALSE(big.value->get("a").value.has_value());
    return {};
  }));
  // A bucket that holds a nested bucket gets a page even when small.
  Bytes f = readFile(path);
  std::uint64_t t0 = le(f, 64, 8), t1 = le(f, P + 64, 8);
  std::size_t top = le(f, (t1 > t0 ? P : 0) + 32, 8) * P;
  std::size_t e = top + 16;
  EXPECT_NE(le(f, e + le(f, e + 4, 4) + le(f, e + 8, 4), 8), 0u);
}

TEST(PrefsdbFormat, KindsAndLimitsAreEnforcedAndFailedWritesLeaveTheFileAlone) {
  TempDir dir;
  auto path = dir.file("preferences.db");
  writeOnce(path, "{}");
  Bytes before = readFile(path);
  auto db = mustOpen(path);
  struct Case {
    const char* name;
    std::function<qs::Error(Tx&)> step;
  } cases[] = {
      {"empty key", [](Tx& tx) { return tx.createBucketIfNotExists("preferences").value->put("", "x"); }},
      {"key too long",
       [](Tx& tx) { return tx.createBucketIfNotExists("preferences").value->put(std::string(32769, 'k'), "x"); }},
      {"value into a bucket",
       [](Tx& tx) {
         auto b = tx.createBucketIfNotExists("preferences").value;
         // This put and the nested bucket are valid changes made before the refused one; the whole
         // transaction must be dropped, not just its last step.
         b->put("other", "1");
         b->createBucketIfNotExists("sub");
         return b->put("sub", "x");
       }},
      {"bucket over a value",
       [](Tx& tx) {
         auto b = tx.createBucketIfNotExists("preferences").value;
         // "controls" already holds the document from the first write, so the name cannot become a
         // bucket.
         auto r = b->createBucketIfNotExists("controls");
         return r.err;
       }},
      {"step fails after a put",
       [](Tx& tx) {
         tx.createBucketIfNotExists("preferences").value->put("controls", "changed");
         // The put before this succeeds; the error returned by the step alone must be enough to
         // discard it.
         return qs::Error::make("no");
       }},
#ifndef _WIN32
      {"value one byte too long",
       [](Tx& tx) {
         // Address space only, never touched: the size is refused before a byte is read.
         const std::size_t n = 2147483647;
         void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
         if (p == MAP_FAILED) return qs::Error::make("no address space");
         qs::Error e = tx.createBucketIfNotExists("preferences")
                           .value->put("controls", std::string_view(static_cast<const char*>(p), n));
         ::munmap(p, n);
         return e;
       }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(db->update(c.step));
    // Compared while the database is still open, so neither a failed commit nor a partial one may
    // have touched the file.
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(getDoc(*db), "{}");
  }
  // The largest key is fine.
  ASSERT_FALSE(db->update(
      [](Tx& tx) { return tx.createBucketIfNotExists("preferences").value->put(std::string(32768, 'k'), "x"); }));
  // Kinds on reading, and no writes in a read transaction.
  EXPECT_FALSE(db->view([](Tx& tx) -> qs::Error {
    // Asking for a bucket under a plain value is an error, unlike a missing name, which gives an
    // empty result without one. The refused writes below do not fail the view, because its step
    // returns success.
    EXPECT_TRUE(tx.bucket("preferences").value->bucket("controls").err);
    EXPECT_TRUE(tx.bucket("preferences").value->put("a", "b"));
    EXPECT_TRUE(tx.createBucketIfNotExists("x").err);
    return {};
  }));
}

TEST(PrefsdbFormat, MappedSizeFollowsTheGrowthRule) {
  // Sizes round up to a power of two from 32 KiB to 1 GiB, then to whole GiB, and the result may
  // not exceed 2^48 - 1. So 2^48 - 2^30 is the largest result, and one byte more would round to
  // 2^48 and is refused. The all-ones size must be refused too, not wrap round to a small number.
  constexpr std::uint64_t KiB = 1024, GiB = std::uint64_t{1} << 30, limit = (std::uint64_t{1} << 48) - 1;
  struct Case {
    std::uint64_t size;
    std::uint32_t pageSize;
    std::uint64_t mapped;  // 0: refused
  } cases[] = {
      {1, 4096, 32 * KiB},
      {32 * KiB, 4096, 32 * KiB},
      {32 * KiB + 1, 4096, 64 * KiB},
      {GiB - 1, 4096, GiB},
      {GiB, 4096, GiB},
      {GiB + 1, 4096, 2 * GiB},
      {2 * GiB, 4096, 2 * GiB},
      {3 * GiB - 5, 1u << 24, 3 * GiB},
      {limit - GiB, 4096, limit - GiB + 1},  // 2^48 - 2^30
      {limit - GiB + 2, 4096, 0},
      {limit, 4096, 0},
      {~std::uint64_t{0}, 4096, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto m = mappedSize(c.size, c.pageSize);
    if (c.mapped == 0) {
      EXPECT_TRUE(m.err);
    } else {
      ASSERT_FALSE(m.err) << m.err.message();
      EXPECT_EQ(m.value, c.mapped);
    }
  }
}

// With pages of 8 MiB a bucket of 65535 short keys is small enough to be inline, but
// no page, inline or not, may count more than 65534 elements.
TEST(PrefsdbFormat, NoPageHoldsMoreThan65534Elements) {
  // A quarter of this page is 2097152 bytes, while 65535 elements of 16 + 3 bytes need about 1.25
  // million, so size alone would allow an inline bucket and the element count is what refuses it.
  // 65536 is tried as well because it would wrap to 0 in the 16-bit count field.
  constexpr std::uint32_t Q = 8u << 20;
  struct Case {
    std::size_t keys;
    bool stored;
  } cases[] = {{65534, true}, {65535, false}, {65536, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    MemFileSystem mem(Q);
    Options o;
    o.fs = &mem;
    auto db = DB::open("p.db", o);
    ASSERT_FALSE(db.err);
    Bytes before = mem.bytes("p.db");
    auto key = [](std::size_t i) {
      // Three base-64 digits, so keys differ for every index used: 4161 = 4096 + 64 + 1 gives
      // "bbb".
      return std::string{char('a' + i / 4096), char('a' + i / 64 % 64), char('a' + i % 64)};
    };
    qs::Error put = db.value->update([&](Tx& tx) -> qs::Error {
      auto b = tx.createBucketIfNotExists("many");
      if (b.err) return b.err;
      for (std::size_t i = 0; i < c.keys; ++i)
        if (auto e = b.value->put(key(i), "")) return e;
      return {};
    });
    EXPECT_EQ(bool(put), !c.stored);
    if (put) EXPECT_EQ(mem.bytes("p.db"), before);
    // Closed before reopening, so the checks below see what was stored and not the state of the
    // first handle.
    db.value.reset();
    db = DB::open("p.db", o);
    ASSERT_FALSE(db.err);
    EXPECT_FALSE(db.value->view([&](Tx& tx) -> qs::Error {
      auto b = tx.bucket("many");
      if (b.err) return b.err;
      EXPECT_EQ(bool(b.value), c.stored);
      if (!b.value) return {};
      // First, middle and last key show that the count was stored whole and lookups reach both
      // ends.
      for (std::size_t i : {std::size_t{0}, c.keys / 2, c.keys - 1}) {
        auto v = b.value->get(key(i));
        if (v.err) return v.err;
        EXPECT_TRUE(v.value.has_value()) << key(i);
      }
      return {};
    }));
  }
}

TEST(PrefsdbFormat, FileStaysSmallOverManyAlternatingWrites) {
  MemFileSystem mem;
  Options o;
  o.fs = &mem;
  const std::string small(1024, 's'), large(16384, 'l');
  // Checked after every write: a store that never frees pages passes the bound within a
  // few dozen writes, long before the loop would end.
  for (int i = 0; i < 10000; ++i) {
    // Reopened for each write, so reuse depends on the freelist saved in the file, not on anything
    // kept in memory.
    auto db = DB::open("p.db", o);
    ASSERT_FALSE(db.err);
    ASSERT_FALSE(putDoc(*db.value, i % 2 ? large : small));
    // The bound is 64 pages of 4096 bytes. A large document needs five pages plus the top leaf and
    // freelist, so there is room for two live states and some fragmentation but not for steady
    // growth.
    ASSERT_LT(mem.bytes("p.db").size(), 256u * 1024) << "after write " << i;
  }
  auto db = DB::open("p.db", o);
  // The last index, 9999, is odd, so the final write was the large document.
  EXPECT_EQ(getDoc(*db.value), large);
}

}  // namespace
