// Crash safety: every write and sync of a write transaction is made to fail, or the
// machine to stop there (optionally tearing that write), and the file is reopened as
// the program saw it and as a power loss would leave it. Each time it must open, hold
// either the old or the new state, and take a further write.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db.h"
#include "memfs.h"

using namespace qs::prefsdb;

namespace {

const std::string kPath = "preferences.db";

struct Scenario {
  const char* name;
  std::function<qs::Error(Tx&)> setup;  // the old state (may be empty)
  std::function<qs::Error(Tx&)> write;  // the transaction under test
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

qs::Error putKeys(Tx& tx, const std::string& doc, int from, int to, const std::string& tag) {
  auto b = tx.createBucketIfNotExists("preferences");
  if (b.err) return b.err;
  if (auto e = b.value->put("controls", doc)) return e;
  for (int i = from; i < to; ++i)
    if (auto e = b.value->put("k" + std::to_string(i), tag + std::string(std::size_t(i % 200), 'x'))) return e;
  return {};
}

// A fingerprint of everything the scenarios write.
std::string state(DB& db) {
  std::string out;
  auto err = db.view([&](Tx& tx) -> qs::Error {
    auto b = tx.bucket("preferences");
    if (b.err) return b.err;
    if (!b.value) {
      out = "<none>";
      return {};
    }
    for (int i = -1; i < 600; ++i) {
      auto v = b.value->get(i < 0 ? "controls" : "k" + std::to_string(i));
      if (v.err) return v.err;
      out += v.value ? std::string(*v.value) : "-";
      out += '|';
    }
    return {};
  });
  return err ? "<error: " + err.message() + ">" : out;
}

std::vector<unsigned char> prepare(const Scenario& s) {
  MemFileSystem mem;
  Options o;
  o.fs = &mem;
  auto db = DB::open(kPath, o);
  EXPECT_FALSE(db.err);
  if (s.setup) EXPECT_FALSE(db.value->update(s.setup));
  db.value.reset();
  return mem.bytes(kPath);
}

class PrefsdbCrash : public testing::TestWithParam<Scenario> {};

TEST_P(PrefsdbCrash, EveryFaultLeavesTheOldOrTheNewState) {
  const Scenario& s = GetParam();
  const auto base = prepare(s);

  auto stateOf = [&](const std::vector<unsigned char>& image) {
    MemFileSystem mem;
    mem.setBytes(kPath, image);
    Options o;
    o.fs = &mem;
    auto db = DB::open(kPath, o);
    return db.err ? "<open failed: " + db.err.message() + ">" : state(*db.value);
  };
  const std::string oldState = stateOf(base);

  // A clean run: how many writes and syncs the transaction makes, and the new state.
  MemFileSystem clean;
  clean.setBytes(kPath, base);
  Options co;
  co.fs = &clean;
  {
    auto db = DB::open(kPath, co);
    ASSERT_FALSE(db.err);
    clean.setFaults({});
    ASSERT_FALSE(db.value->update(s.write));
  }
  const int ops = clean.operations();
  ASSERT_GE(ops, 4);  // pages, sync, meta, sync
  const std::string newState = stateOf(clean.bytes(kPath));
  ASSERT_NE(oldState, newState);

  for (int k = 1; k <= ops; ++k) {
    for (bool stop : {false, true}) {
      for (std::size_t tear : {std::size_t{0}, std::size_t{40}, std::size_t{2048}}) {
        SCOPED_TRACE(testing::Message() << "operation " << k << (stop ? " stops" : " fails") << ", torn at " << tear);
        MemFileSystem mem;
        mem.setBytes(kPath, base);
        Options o;
        o.fs = &mem;
        {
          auto db = DB::open(kPath, o);
          ASSERT_FALSE(db.err);
          MemFileSystem::Faults f;
          (stop ? f.stopAt : f.failAt) = k;
          f.tear = tear;
          mem.setFaults(f);
          EXPECT_TRUE(db.value->update(s.write));
          // The handle no longer knows the file's state: it refuses further writes.
          EXPECT_TRUE(db.value->update(s.write));
          EXPECT_EQ(state(*db.value), oldState);
        }
        for (const auto& image : {mem.bytes(kPath), mem.durable(kPath)}) {
          MemFileSystem after;
          after.setBytes(kPath, image);
          Options ao;
          ao.fs = &after;
          auto db = DB::open(kPath, ao);
          ASSERT_FALSE(db.err) << db.err.message();
          std::string got = state(*db.value);
          EXPECT_TRUE(got == oldState || got == newState) << got.substr(0, 200);
          ASSERT_FALSE(db.value->update(s.write));
          EXPECT_EQ(state(*db.value), newState);
        }
      }
    }
  }
}

// A power loss at every write and sync of the commit, and after it: each write since the
// last sync lands, is lost or is torn, sector by sector, for many seeds. The sync between
// the data pages and the meta page is what keeps a meta from naming pages that never
// landed.
TEST_P(PrefsdbCrash, PowerLossAtEveryPointLeavesTheOldOrTheNewState) {
  const Scenario& s = GetParam();
  const auto base = prepare(s);
  auto open = [](MemFileSystem& mem) {
    Options o;
    o.fs = &mem;
    return DB::open(kPath, o);
  };
  auto stateOf = [&](const std::vector<unsigned char>& image) {
    MemFileSystem mem;
    mem.setBytes(kPath, image);
    auto db = open(mem);
    return db.err ? "<open failed: " + db.err.message() + ">" : state(*db.value);
  };
  const std::string oldState = stateOf(base);

  MemFileSystem clean;
  clean.setBytes(kPath, base);
  {
    auto db = open(clean);
    ASSERT_FALSE(db.err);
    clean.setFaults({});
    ASSERT_FALSE(db.value->update(s.write));
  }
  const int ops = clean.operations();
  const std::string newState = stateOf(clean.bytes(kPath));

  constexpr int kSeeds = 48;
  int sawOld = 0, sawNew = 0;
  for (int k = 1; k <= ops + 1; ++k) {  // ops + 1: the power goes after the commit
    MemFileSystem mem;
    mem.setBytes(kPath, base);
    {
      auto db = open(mem);
      ASSERT_FALSE(db.err);
      MemFileSystem::Faults f;
      f.stopAt = k;
      mem.setFaults(f);
      EXPECT_EQ(bool(db.value->update(s.write)), k <= ops);
    }
    for (int seed = 0; seed < kSeeds; ++seed) {
      SCOPED_TRACE(testing::Message() << "power lost at operation " << k << " of " << ops << ", seed " << seed);
      MemFileSystem after;
      after.setBytes(kPath, mem.afterPowerLoss(kPath, std::uint64_t(k) * 1000 + std::uint64_t(seed)));
      auto db = open(after);
      ASSERT_FALSE(db.err) << db.err.message();
      std::string got = state(*db.value);
      if (k > ops) EXPECT_EQ(got, newState) << "an acknowledged write was lost";
      ASSERT_TRUE(got == oldState || got == newState) << got.substr(0, 200);
      (got == oldState ? sawOld : sawNew)++;
      ASSERT_FALSE(db.value->update(s.write));
      EXPECT_EQ(state(*db.value), newState);
    }
  }
  // The model reaches both outcomes.
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, PrefsdbCrash,
    testing::Values(Scenario{"FirstWrite", nullptr, [](Tx& tx) { return putKeys(tx, "{\"a\":1}", 0, 0, ""); }},
                    Scenario{"InlineToOverflowPages", [](Tx& tx) { return putKeys(tx, "{}", 0, 0, ""); },
                             [](Tx& tx) { return putKeys(tx, std::string(16384, ' ').replace(0, 2, "{}"), 0, 0, ""); }},
                    Scenario{"OverflowPagesToInline",
                             [](Tx& tx) { return putKeys(tx, std::string(16384, ' ').replace(0, 2, "{}"), 0, 0, ""); },
                             [](Tx& tx) { return putKeys(tx, "{\"b\":2}", 0, 0, ""); }},
                    Scenario{"SplitsAndGrowth", [](Tx& tx) { return putKeys(tx, "{}", 0, 150, "old"); },
                             [](Tx& tx) { return putKeys(tx, "{\"c\":3}", 0, 600, "new"); }}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
