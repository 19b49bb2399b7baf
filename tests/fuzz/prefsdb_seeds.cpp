// Writes seed corpus files for the database fuzz target: files like those the format tests
// build, with the zero tail past the high-water page cut off to keep them small.
//   prefsdb_fuzz_seeds DIR
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "db.h"
#include "format.h"
#include "memfs.h"

using namespace qs::prefsdb;

namespace {

// Creating the bucket only if it is missing lets this step run twice on one database, as
// "inline-1024" does.
qs::Error putDoc(Tx& tx, const std::string& doc) {
  auto b = tx.createBucketIfNotExists("preferences");
  if (b.err) return b.err;
  return b.value->put("controls", doc);
}

// The names match those the fuzz target looks up, k000100 among them. The 120 values are 0 to 39
// bytes long, 2340 in all, and the keys add 840, so "big" can't fit in one page of 1024 bytes.
qs::Error many(Tx& tx) {
  auto outer = tx.createBucketIfNotExists("outer");
  if (outer.err) return outer.err;
  auto tiny = outer.value->createBucketIfNotExists("tiny");
  if (tiny.err) return tiny.err;
  if (auto e = tiny.value->put("t", "1")) return e;
  auto big = outer.value->createBucketIfNotExists("big");
  if (big.err) return big.err;
  for (int i = 0; i < 120; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "k%06d", i);
    if (auto e = big.value->put(k, std::string(std::size_t(i % 40), 'v'))) return e;
  }
  return {};
}

// Each step is an update of its own. A failed step is reported, but the later steps still run and
// the file is still written.
void write(const std::string& dir, const std::string& name, std::uint32_t pageSize,
           const std::vector<std::function<qs::Error(Tx&)>>& steps, bool dropFreelist = false) {
  MemFileSystem mem(4096);
  Options o;
  o.fs = &mem;
  o.pageSize = pageSize;
  {
    // The enclosing block closes the database before its bytes are copied.
    auto db = DB::open("f", o);
    for (const auto& s : steps)
      if (auto e = db.value->update(s)) std::fprintf(stderr, "%s: %s\n", name.c_str(), e.message().c_str());
  }
  auto bytes = mem.bytes("f");
  Meta m0, m1;
  decodeMeta(bytes.data(), m0);
  decodeMeta(bytes.data() + pageSize, m1);
  // Pages 0 and 1 each hold a meta; the one with the higher txid is current, and page 0 wins a
  // tie.
  std::size_t cur = m1.txid > m0.txid ? 1 : 0;
  Meta& m = cur ? m1 : m0;
  // highWater counts pages: 6 pages of 1024 bytes would keep 6144 bytes.
  bytes.resize(std::size_t(m.highWater) * pageSize);
  if (dropFreelist) {
    // m refers to the current meta, so only that page is encoded again and replaced; the other
    // meta keeps its bytes.
    m.freelist = kNoFreelist;
    std::vector<unsigned char> page(pageSize, 0);
    encodeMeta(m, cur, page.data());
    std::copy(page.begin(), page.end(), bytes.begin() + std::ptrdiff_t(cur * pageSize));
  }
  std::ofstream(dir + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: prefsdb_fuzz_seeds DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  // n is captured by value because the returned step outlives this call.
  auto doc = [](std::size_t n) { return [n](Tx& tx) { return putDoc(tx, std::string(n, 'x')); }; };
  write(dir, "new-4096", 4096, {});
  write(dir, "new-1024", 1024, {});
  write(dir, "inline-4096", 4096, {doc(20)});
  write(dir, "inline-1024", 1024, {doc(20), doc(30)});
  write(dir, "own-page-1024", 1024, {doc(300)});
  write(dir, "overflow-1024", 1024, {doc(5000)});
  write(dir, "no-freelist-1024", 1024, {doc(300)}, true);
  write(dir, "nested-split-1024", 1024, {many, doc(10)});
  // Opening the stream is enough to create a file of zero bytes.
  std::ofstream(dir + "/empty", std::ios::binary);
  return 0;
}
