// Preferences store against SQLite, in the same run: one preferences GET (open, read
// transaction, close) and one PUT (open, write transaction with its forced writes, close)
// through the store, and the same one-key read and upsert in SQLite (journal WAL,
// synchronous FULL, also opened and closed per call). Rounds alternate between the two
// so that both see the same machine load; SQLite with a connection kept open is shown
// for reference. Then 10000 alternating writes of 1 KB and
// 16 KB documents, after which the file must still be under 256 KB.
//
//   bash bench/prefs-bench.sh [DIR]      (DIR: where the files go; default a temp folder)
//   BENCH_ROUNDS=N (default 200), BENCH_SPREAD=1 adds 10th/50th/90th percentiles
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace qs::prefsdb;

namespace {

void die(const std::string& what) {
  std::fprintf(stderr, "prefs-bench: %s\n", what.c_str());
  std::exit(2);
}

// Builds a JSON document of exactly n bytes by padding one string with 'k'. The opening takes 31
// bytes and the closing quote and brace 2, so n = 1024 gets 991 letters. n must be at least 33,
// because the unsigned subtraction below would wrap.
std::string document(std::size_t n) {
  std::string s = "{\"cameraSpeed\":2.5,\"bindings\":\"";
  s += std::string(n - s.size() - 2, 'k');
  return s + "\"}";
}

// ---- the store, as the preferences endpoint uses it
void storePut(const std::string& path, const std::string& doc) {
  // Opening and closing belong to the call on purpose: main times the whole function, and the
  // SQLite side opens and closes inside its timed lambda as well.
  auto db = DB::open(path);
  if (db.err) die(db.err.message());
  qs::Error e = db.value->update([&](Tx& tx) -> qs::Error {
    auto b = tx.createBucketIfNotExists("preferences");
    if (b.err) return b.err;
    return b.value->put("controls", doc);
  });
  if (e) die(e.message());
  db.value->close();
}

std::string storeGet(const std::string& path) {
  auto db = DB::open(path);
  if (db.err) die(db.err.message());
  // Stays the answer when the bucket or the key does not exist.
  std::string out = "{}";
  qs::Error e = db.value->view([&](Tx& tx) -> qs::Error {
    auto b = tx.bucket("preferences");
    // With no bucket and no error, b.err is an empty Error, so the view ends as a success and the
    // default is returned.
    if (b.err || !b.value) return b.err;
    auto v = b.value->get("controls");
    if (v.err) return v.err;
    if (v.value) out.assign(v.value->data(), v.value->size());
    return {};
  });
  if (e) die(e.message());
  db.value->close();
  return out;
}

// ---- SQLite
void check(int rc, sqlite3* db, const char* what) {
  // sqlite3_step reports success as ROW or DONE rather than OK, so one check serves for steps and
  // for the other calls.
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
    die(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

sqlite3* sqlOpen(const std::string& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db, "open");
  // The synchronous setting belongs to the connection, not to the file, so it has to be set again
  // on every open.
  check(sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), db, "pragma");
  return db;
}

void sqlSetup(const std::string& path) {
  sqlite3* db = sqlOpen(path);
  // WAL mode is recorded in the database file, so setting it once here also holds for the
  // connections that sqlOpen makes later.
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS prefs(k TEXT PRIMARY KEY, v BLOB)",
                     nullptr, nullptr, nullptr), db, "setup");
  sqlite3_close(db);
}

void sqlPut(sqlite3* db, const std::string& doc) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO prefs(k, v) VALUES('controls', ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
                           -1, &st, nullptr), db, "prepare");
  // SQLITE_STATIC makes SQLite use the caller's bytes without a copy; doc must stay unchanged
  // until the statement is finalized.
  sqlite3_bind_blob(st, 1, doc.data(), int(doc.size()), SQLITE_STATIC);
  check(sqlite3_step(st), db, "upsert");
  sqlite3_finalize(st);
}

std::string sqlGet(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT v FROM prefs WHERE k = 'controls'", -1, &st, nullptr), db, "prepare");
  std::string out = "{}";
  int rc = sqlite3_step(st);
  check(rc, db, "select");
  // The blob pointer is valid only until the statement is stepped again or finalized, so the bytes
  // are copied out first.
  if (rc == SQLITE_ROW) out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), std::size_t(sqlite3_column_bytes(st, 0)));
  sqlite3_finalize(st);
  return out;
}

double micros(const std::function<void()>& f) {
  auto t0 = clock_type::now();
  f();
  return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
}

// Takes a copy, so the caller's samples keep their order. For an even count it picks the upper of
// the two middle values (200 samples: index 100); v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// Exits with 0 when the file stayed bounded and 1 when it did not; a missed latency target is only
// printed. Failures that go through die exit with 2.
int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("prefs-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string ours = (dir / "preferences.db").string(), lite = (dir / "preferences.sqlite").string();
  // A given DIR may hold files of an earlier run. SQLite's -wal and -shm companions go together
  // with their database, so that none is left to be paired with the new file.
  fs::remove(ours);
  fs::remove(lite);
  fs::remove(lite + "-wal");
  fs::remove(lite + "-shm");
  // Done before timing, so that creating the table is not charged to the first SQLite round.
  sqlSetup(lite);

  const int rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 200;
  std::printf("preferences store vs SQLite (WAL, synchronous FULL), %d rounds, files in %s\n", rounds, dir.c_str());
  std::printf("medians; SQLite kept: one connection left open (reference only, measured afterwards)\n");
  std::printf("%-34s %10s %10s %8s %13s\n", "", "store µs", "SQLite µs", "ratio", "SQLite kept µs");
  bool met = true;
  for (std::size_t size : {std::size_t{1024}, std::size_t{16384}}) {
    // Two documents of the same size, alternating: SQLite skips a write that changes nothing.
    std::string docs[2] = {document(size), document(size)};
    // The last two bytes are the closing quote and brace, so size - 3 is the last padding letter:
    // index 1021 of 1024. Changing it keeps the JSON valid and the length equal.
    docs[1][docs[1].size() - 3] = 'K';
    std::vector<double> sp, sg, qp, qg, kp, kg;
    for (int r = 0; r < rounds + 5; ++r) {
      const std::string& doc = docs[r % 2];
      double a = micros([&] { storePut(ours, doc); });
      double b = micros([&] {
        sqlite3* db = sqlOpen(lite);
        sqlPut(db, doc);
        sqlite3_close(db);
      });
      // Each read must return what this round's write stored. The comparison is inside the timed
      // part on both sides, so it adds the same work to each.
      double c = micros([&] { if (storeGet(ours) != doc) die("store read back a different document"); });
      double d = micros([&] {
        sqlite3* db = sqlOpen(lite);
        if (sqlGet(db) != doc) die("SQLite read back a different document");
        sqlite3_close(db);
      });
      if (r < 5) continue;  // warm-up
      sp.push_back(a), qp.push_back(b), sg.push_back(c), qg.push_back(d);
    }
    // Runs after the alternating rounds, with the open and close outside the timed calls; the gap
    // to the other SQLite column is therefore mainly the cost of opening and closing.
    sqlite3* kept = sqlOpen(lite);
    for (int r = 0; r < rounds; ++r) {
      kp.push_back(micros([&] { sqlPut(kept, docs[r % 2]); }));
      kg.push_back(micros([&] { sqlGet(kept); }));
    }
    sqlite3_close(kept);
    // Below 1 the store is faster: medians of 300 and 400 µs give 0.75, which meets the PUT target
    // but would miss the GET target of 0.5.
    double putRatio = median(sp) / median(qp), getRatio = median(sg) / median(qg);
    char label[64];
    std::snprintf(label, sizeof label, "PUT %zu B (target ratio <= 1.0)", size);
    std::printf("%-34s %10.1f %10.1f %8.3f %13.1f%s\n", label, median(sp), median(qp), putRatio, median(kp),
                putRatio <= 1.0 ? "" : "  MISSED");
    std::snprintf(label, sizeof label, "GET %zu B (target ratio <= 0.5)", size);
    std::printf("%-34s %10.1f %10.1f %8.3f %13.1f%s\n", label, median(sg), median(qg), getRatio, median(kg),
                getRatio <= 0.5 ? "" : "  MISSED");
    met = met && putRatio <= 1.0 && getRatio <= 0.5;
    if (std::getenv("BENCH_SPREAD")) {
      // The index is cut down to a whole number: for 200 samples, 0.9 * 199 = 179.1 picks 179. For
      // 0.5 it picks 99 where median picks 100, so the two can differ slightly.
      auto pct = [](std::vector<double> v, double q) { std::sort(v.begin(), v.end()); return v[std::size_t(q * double(v.size() - 1))]; };
      for (auto& [name, v] : {std::pair<const char*, std::vector<double>*>{"store put", &sp}, {"sqlite put", &qp}, {"store get", &sg}, {"sqlite get", &qg}})
        std::printf("  %-10s p10 %9.1f p50 %9.1f p90 %9.1f\n", name, pct(*v, 0.1), pct(*v, 0.5), pct(*v, 0.9));
    }
  }

  // Bounded growth.
  fs::remove(ours);
  const std::string small = document(1024), large = document(16384);
  auto t0 = clock_type::now();
  for (int i = 0; i < 10000; ++i) storePut(ours, i % 2 ? large : small);
  double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  auto size = fs::file_size(ours);
  // The last write has i = 9999, which is odd, so the file must now hold the large document.
  bool bounded = size < 256 * 1024 && storeGet(ours) == large;
  std::printf("10000 alternating 1 KB / 16 KB writes: %.1f s, file %ju bytes (limit 262144)%s\n", secs, std::uintmax_t(size),
              bounded ? "" : "  EXCEEDED");
  std::printf("latency targets %s\n", met ? "met" : "missed");
  // Only the temp folder chosen here is deleted; a DIR given by the caller keeps its files.
  if (argc <= 1) fs::remove_all(dir);
  return bounded ? 0 : 1;
}
