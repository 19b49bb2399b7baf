// The service route: checks that a call comes from the studio page, answers the
// preferences itself and hands every other call to the account proxy.
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "db.h"
#include "studio.h"

namespace qs {
namespace {

constexpr std::size_t kMaxPreferences = 16384;
constexpr const char* kBucket = "preferences";
constexpr const char* kKey = "controls";

bool isObject(const std::string& text) {
  try {
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return doc.is_object();
  } catch (const std::exception&) {  // allocation failures while parsing
    return false;
  }
}

}  // namespace

// Answers "/preferences" with an open database.
void servePreferences(prefsdb::DB& db, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    w.header().set("Content-Type", "application/json");
    std::optional<std::string> stored;
    Error err = db.view([&](prefsdb::Tx& tx) -> Error {
      auto b = tx.bucket(kBucket);
      if (b.err) return b.err;
      if (!b.value) return {};
      auto v = b.value->get(kKey);
      if (v.err) return v.err;
      if (v.value) stored.emplace(*v.value);
      return {};
    });
    if (err) return http::errorReply(w, 500, "Couldn't load settings.");
    std::string body = stored ? std::move(*stored) : std::string("{}");
    w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(200);
    w.write(body);
    return;
  }
  if (r.method == "PUT") {
    auto body = http::readAll(*r.body, kMaxPreferences);
    if (body.err || !isObject(body.value)) return http::errorReply(w, 400, "Invalid settings.");
    Error err = db.update([&](prefsdb::Tx& tx) -> Error {
      auto b = tx.createBucketIfNotExists(kBucket);
      if (b.err) return b.err;
      return b.value->put(kKey, body.value);
    });
    if (err) return http::errorReply(w, 500, "Couldn't save settings.");
    w.writeHeader(204);
    return;
  }
  http::errorReply(w, 405, "Method not allowed.");
}

http::Handler serviceHandler(std::string studioOrigin, std::string dataFolder, AccountConnection& accounts) {
  std::string dbPath = dataFolder;
  if (!dbPath.empty() && dbPath.back() != '/' && dbPath.back() != '\\') dbPath += '/';
  dbPath += "preferences.db";
  return [origin = std::move(studioOrigin), dbPath, &accounts](http::ResponseWriter& w, http::Request& r) {
    auto marker = r.header.get(kStudioMarkerHeader);
    if (!marker || *marker != kStudioMarkerValue) return http::errorReply(w, 403, "Request denied.");
    auto from = r.header.get("Origin");
    if (from && !from->empty() && *from != origin) return http::errorReply(w, 403, "Request denied.");

    if (r.path != "/preferences") return accounts.serve(w, r);

    prefsdb::Options options;
    options.mode = 0600;
    options.lockWait = std::chrono::seconds(1);
    auto db = prefsdb::DB::open(dbPath, options);
    if (db.err) return http::errorReply(w, 503, "Couldn't open Studio settings.");
    servePreferences(*db.value, w, r);
    db.value->close();
  };
}

}  // namespace qs
