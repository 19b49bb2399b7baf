// libFuzzer target: any bytes as a preferences database file. Opening, reading and
// writing must never crash, hang or read outside the file; a failed open or write
// must leave the file exactly as it was; a write that succeeds must read back.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db.h"
#include "memfs.h"

using namespace qs::prefsdb;

namespace {

const std::string kPath = "preferences.db";

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Looks up the program's document and a few other names, nested ones included.
void readAll(DB& db) {
  (void)db.view([](Tx& tx) -> qs::Error {
    for (const char* name : {"preferences", "a", "many", "outer"}) {
      auto b = tx.bucket(name);
      if (b.err || !b.value) continue;
      for (const char* key : {"controls", "k000001", "key00010", "zzzz", "t"}) (void)b.value->get(key);
      for (const char* sub : {"tiny", "big"}) {
        auto s = b.value->bucket(sub);
        if (!s.err && s.value) (void)s.value->get("k000100");
      }
    }
    return {};
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemFileSystem mem(4096);
  const std::vector<unsigned char> input(data, data + size);
  mem.setBytes(kPath, input);
  Options o;
  o.fs = &mem;
  o.lockWait = std::chrono::milliseconds(0);

  auto db = DB::open(kPath, o);
  if (db.err) {
    require(mem.bytes(kPath) == input, "a failed open changed the file");
    return 0;
  }
  // Opening writes only to create the file or to store a rebuilt freelist; reading never.
  const auto opened = mem.bytes(kPath);
  readAll(*db.value);
  require(mem.bytes(kPath) == opened, "reading changed the file");

  const auto before = mem.bytes(kPath);
  const std::string doc = "{\"fuzz\":" + std::to_string(size) + "}";
  qs::Error put = db.value->update([&](Tx& tx) -> qs::Error {
    auto b = tx.createBucketIfNotExists("preferences");
    if (b.err) return b.err;
    return b.value->put("controls", doc);
  });
  if (put) {
    require(mem.bytes(kPath) == before, "a failed write changed the file");
    return 0;
  }
  db.value.reset();

  // The write reads back after reopening, and the file takes another write.
  auto again = DB::open(kPath, o);
  require(!again.err, "reopening after a write failed");
  std::string got;
  qs::Error read = again.value->view([&](Tx& tx) -> qs::Error {
    auto b = tx.bucket("preferences");
    if (b.err || !b.value) return b.err ? b.err : qs::Error::make("bucket missing");
    auto v = b.value->get("controls");
    if (v.err || !v.value) return v.err ? v.err : qs::Error::make("value missing");
    got = std::string(*v.value);
    return {};
  });
  require(!read && got == doc, "a written document did not read back");
  require(!again.value->update([](Tx& tx) -> qs::Error {
    auto b = tx.createBucketIfNotExists("preferences");
    if (b.err) return b.err;
    return b.value->put("controls", "{}");
  }),
          "a second write failed");
  return 0;
}
