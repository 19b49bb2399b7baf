// The service route: checks that a call comes from the studio page, answers the
// preferences itself and hands every other call to the account proxy.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "damaged-copies.h"
#include "db.h"
#include "json-check.h"
#include "preferences-merge.h"
#include "recovery.h"
#include "studio.h"

namespace qs {
namespace {

constexpr std::size_t kMaxPreferences = 16384;
constexpr const char* kBucket = "preferences";
constexpr const char* kKey = "controls";

Error storeDocument(prefsdb::Tx& tx, std::string_view document) {
  auto b = tx.createBucketIfNotExists(kBucket);
  if (b.err) return b.err;
  return b.value->put(kKey, document);
}

// The stored document (a copy: the bytes live only as long as the transaction), or
// nothing when none was ever stored.
Result<std::optional<std::string>> storedDocument(prefsdb::Tx& tx) {
  auto b = tx.bucket(kBucket);
  if (b.err) return b.err;
  if (!b.value) return std::optional<std::string>();
  auto v = b.value->get(kKey);
  if (v.err) return v.err;
  if (!v.value) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*v.value));
}

// What a GET answers for a stored document, or for none.
std::string_view shownDocument(const std::optional<std::string>& stored) {
  return stored ? std::string_view(*stored) : std::string_view("{}");
}

// An If-Match condition of the request that the stored document fails.
bool preconditionFails(const http::Request& r, const std::optional<std::string>& stored) {
  auto fields = r.header.values("If-Match");
  if (fields.empty()) return false;
  std::string tag = documentTag(shownDocument(stored));
  for (const auto& field : fields)
    if (tagMatches(field, tag)) return false;
  return true;
}

Result<std::unique_ptr<prefsdb::DB>> openPreferences(const std::string& dbPath) {
  prefsdb::Options options;
  options.mode = 0600;
  options.lockWait = std::chrono::seconds(1);
  return prefsdb::DB::open(dbPath, options);
}

// Paths are UTF-8 text on every platform.
std::filesystem::path pathOf(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

// Whether a failure to open or use the file came from what the file holds (or a folder
// or link standing in its place), not from its lock, its rights or the disk.
bool isDamagedFile(const std::string& dbPath, const Error& err) {
  if (prefsdb::isDamaged(err)) return true;
  std::error_code ec;
  auto kind = std::filesystem::symlink_status(pathOf(dbPath), ec).type();
  return kind == std::filesystem::file_type::directory || kind == std::filesystem::file_type::symlink;
}

// The answer when the database cannot be opened. Every kind leaves the settings out of
// reach for now (another process holds the lock, the file is damaged or too large, the
// disk refuses): the page keeps its defaults and may try again.
void openFailed(http::ResponseWriter& w, const Error& err) {
  switch (err.kind()) {
    case ErrorKind::busy:
    case ErrorKind::damaged:
    case ErrorKind::tooLarge:
    case ErrorKind::other:
      return http::errorReply(w, 503, "Couldn't open Studio settings.");
  }
}

// Opens the file for a request that will write. A damaged file would refuse every later
// save, and the user could never keep settings again: it is moved aside (under a name
// that replaces nothing) and a fresh one made. Damage that only a transaction finds is
// looked for by one that reads the document and then gives up, changing nothing.
Result<std::unique_ptr<prefsdb::DB>> openForWriting(const std::string& dbPath) {
  auto db = openPreferences(dbPath);
  Error found = db.err;
  if (!found) {
    const Error probe = Error::make("probe");
    Error err = db.value->update([&](prefsdb::Tx& tx) -> Error {
      auto stored = storedDocument(tx);
      return stored.err ? stored.err : probe;
    });
    if (!prefsdb::isDamaged(err)) return db;
    found = err;
  }
  if (!isDamagedFile(dbPath, found)) return db;
  if (db.value) db.value->close();
  // A file that cannot be moved is left as it is: the save then fails as it would on it.
  if (!moveDamagedAside(dbPath)) return db.err ? std::move(db) : openPreferences(dbPath);
  return openPreferences(dbPath);
}

// A request body read into memory before the file is taken.
class HeldBody final : public http::BodyReader {
 public:
  explicit HeldBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

}  // namespace

bool isJsonObjectText(std::string_view text) { return json_text::checkObject(text); }

// Answers "/preferences" with an open database. GET answers the stored document with
// its entity tag. PUT stores its body as the whole document; PATCH merges its body into
// the stored document (mergeDocument), so that a studio sends only what its user changed
// and saves from several studios never undo each other. Both take an If-Match condition,
// checked under the file lock: a save made against a document that has changed since
// gets 412 and stores nothing.
void servePreferences(prefsdb::DB& db, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    w.header().set("Content-Type", "application/json");
    std::optional<std::string> stored;
    Error err = db.view([&](prefsdb::Tx& tx) -> Error {
      auto got = storedDocument(tx);
      if (got.err) return got.err;
      stored = std::move(got.value);
      return {};
    });
    if (err) return http::errorReply(w, 500, "Couldn't load settings.");
    std::string body(shownDocument(stored));
    w.header().set("ETag", documentTag(body));
    w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(200);
    w.write(body);
    return;
  }
  if (r.method == "PUT" || r.method == "PATCH") {
    const bool merging = r.method == "PATCH";
    auto body = http::readAll(*r.body, kMaxPreferences);
    // A body over the limit (ErrorKind::tooLarge) is refused like any unreadable one.
    if (body.err || !isJsonObjectText(body.value)) return http::errorReply(w, 400, "Invalid settings.");
    enum { stored, changed, tooLarge } outcome = stored;
    std::string document;
    const Error refused = Error::make("refused");
    Error err = db.update([&](prefsdb::Tx& tx) -> Error {
      auto current = storedDocument(tx);
      if (current.err) return current.err;
      if (preconditionFails(r, current.value)) {
        outcome = changed;
        return refused;
      }
      if (!merging) {
        document = std::move(body.value);
      } else {
        // A stored text that is no JSON object (written by something else) is replaced.
        auto& old = current.value;
        bool usable = old && isJsonObjectText(*old);
        document = mergeDocument(usable ? std::optional<std::string_view>(*old) : std::nullopt, body.value);
      }
      if (document.size() > kMaxPreferences) {
        outcome = tooLarge;
        return refused;
      }
      return storeDocument(tx, document);
    });
    if (outcome == changed) return http::errorReply(w, 412, "Settings changed elsewhere.");
    if (outcome == tooLarge) return http::errorReply(w, 400, "Invalid settings.");
    if (err) return http::errorReply(w, 500, "Couldn't save settings.");
    w.header().set("ETag", documentTag(document));
    if (!merging) return w.writeHeader(204);
    w.header().set("Content-Type", "application/json");
    w.header().set("Content-Length", std::to_string(document.size()));
    w.writeHeader(200);
    w.write(document);
    return;
  }
  http::errorReply(w, 405, "Method not allowed.");
}

bool serviceCallAllowed(std::string_view studioOrigin, const http::Request& r) {
  auto marker = r.header.get(kStudioMarkerHeader);
  if (!marker || *marker != kStudioMarkerValue) return false;
  // Every Origin field counts: a second one must not slip past a first that matches.
  for (const auto& from : r.header.values("Origin"))
    if (!from.empty() && from != studioOrigin) return false;
  return true;
}

http::Handler serviceHandler(std::string studioOrigin, std::string dataFolder, AccountConnection& accounts,
                             std::shared_ptr<RecoveryStore> recovery) {
  std::string dbPath = dataFolder;
  if (!dbPath.empty() && dbPath.back() != '/' && dbPath.back() != '\\') dbPath += '/';
  dbPath += "preferences.db";
  return [origin = std::move(studioOrigin), dbPath, &accounts, recovery](http::ResponseWriter& w, http::Request& r) {
    if (!serviceCallAllowed(origin, r)) return http::errorReply(w, 403, "Request denied.");

    if (recovery && (r.path == "/recovery" || r.path.starts_with("/recovery/"))) return serveRecovery(*recovery, w, r);
    if (r.path != "/preferences") return accounts.serve(w, r);

    const bool writes = r.method == "PUT" || r.method == "PATCH";
    std::optional<HeldBody> held;
    if (writes) {
      // The whole body first, so that a slow client never holds the file's lock; an
      // invalid one is refused before the file (damaged or not) is touched at all.
      auto body = http::readAll(*r.body, kMaxPreferences);
      if (body.err || !isJsonObjectText(body.value)) return http::errorReply(w, 400, "Invalid settings.");
      r.body = &held.emplace(std::move(body.value));
    }
    auto db = writes ? openForWriting(dbPath) : openPreferences(dbPath);
    if (db.err) return openFailed(w, db.err);
    servePreferences(*db.value, w, r);
    db.value->close();
  };
}

}  // namespace qs
