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

#include "db.h"
#include "studio.h"

namespace qs {
namespace {

constexpr std::size_t kMaxPreferences = 16384;
constexpr const char* kBucket = "preferences";
constexpr const char* kKey = "controls";

// Whether `text` is a JSON text (RFC 8259, UTF-8) whose value is an object. Syntax only:
// numbers of any size and escaped lone surrogates are valid JSON, which a parser into
// values may refuse. No recursion, so nesting depth costs nothing but a byte each.
class JsonObjectCheck {
 public:
  explicit JsonObjectCheck(std::string_view text) : s_(text) {}

  bool valid() {
    ws();
    if (peek() != '{') return false;
    std::vector<char> open;
    for (;;) {
      // At the start of a value.
      int c = peek();
      if (c == '{' || c == '[') {
        ++i_;
        ws();
        if (peek() == (c == '{' ? '}' : ']')) {
          ++i_;
        } else {
          open.push_back(char(c));
          if (c == '{' && !memberName()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close what ends here, then the next element.
      for (;;) {
        ws();
        if (open.empty()) return i_ == s_.size();
        if (peek() == (open.back() == '{' ? '}' : ']')) {
          ++i_;
          open.pop_back();
          continue;
        }
        if (peek() != ',') return false;
        ++i_;
        ws();
        if (open.back() == '{' && !memberName()) return false;
        break;
      }
    }
  }

 private:
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int at(std::size_t k) const { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : -1; }
  void ws() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++i_;
  }
  // A member name and its colon, leaving the position at the value.
  bool memberName() {
    if (!string()) return false;
    ws();
    if (peek() != ':') return false;
    ++i_;
    ws();
    return true;
  }
  bool scalar() {
    switch (peek()) {
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool digits() {
    std::size_t from = i_;
    while (peek() >= '0' && peek() <= '9') ++i_;
    return i_ > from;
  }
  bool number() {
    if (peek() == '-') ++i_;
    if (peek() == '0')
      ++i_;
    else if (!(peek() >= '1' && peek() <= '9') || !digits())
      return false;
    if (peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return false;
    }
    return true;
  }
  static bool hex(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  bool string() {
    if (peek() != '"') return false;
    ++i_;
    for (;;) {
      int c = peek();
      if (c < 0x20) return false;  // the end of the text, or a control character
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        switch (at(i_ + 1)) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            i_ += 2;
            continue;
          case 'u':
            for (std::size_t k = 2; k < 6; ++k)
              if (!hex(at(i_ + k))) return false;
            i_ += 6;
            continue;
          default:
            return false;
        }
      }
      if (c < 0x80) {
        ++i_;
      } else if (!utf8()) {
        return false;
      }
    }
  }
  // One well-formed multi-byte UTF-8 sequence (no overlong forms, surrogates or values
  // past U+10FFFF).
  bool utf8() {
    int c = peek(), n;
    int lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (int k = 1; k <= n; ++k) {
      int b = at(i_ + std::size_t(k));
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i_ += std::size_t(n) + 1;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

Error storeDocument(prefsdb::DB& db, std::string_view document) {
  return db.update([&](prefsdb::Tx& tx) -> Error {
    auto b = tx.createBucketIfNotExists(kBucket);
    if (b.err) return b.err;
    return b.value->put(kKey, document);
  });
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
// standing in its place), not from its lock, its rights or the disk.
bool isDamagedFile(const std::string& dbPath, const Error& err) {
  if (prefsdb::isDamaged(err)) return true;
  std::error_code ec;
  return std::filesystem::is_directory(pathOf(dbPath), ec);
}

// Moves a damaged file (or folder) aside as dbPath + ".damaged", replacing an older one,
// so that a fresh file can take its place. False when it cannot be moved; then nothing
// was removed but, at most, the older damaged copy that the move would have replaced.
bool moveAside(const std::string& dbPath) {
  namespace fs = std::filesystem;
  fs::path from = pathOf(dbPath), to = pathOf(dbPath + ".damaged");
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return true;
  // Some systems (and a file over a folder anywhere) refuse to replace the target.
  if (!fs::exists(fs::symlink_status(to, ec))) return false;
  fs::remove_all(to, ec);
  if (ec) return false;
  fs::rename(from, to, ec);
  return !ec;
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

// A PUT whose body has been read and checked. The file is opened only now, so that a
// slow client never holds its lock. A damaged file would refuse every later save, and
// the user could never keep settings again: it is moved aside and a fresh one made.
void putPreferences(const std::string& dbPath, std::string_view document, http::ResponseWriter& w) {
  auto db = openPreferences(dbPath);
  Error failed = db.err;
  if (!failed) {
    failed = storeDocument(*db.value, document);
    db.value->close();
    if (!failed) return w.writeHeader(204);
  }
  auto refuse = [&] {
    if (db.err) return openFailed(w, db.err);
    http::errorReply(w, 500, "Couldn't save settings.");
  };
  if (!isDamagedFile(dbPath, failed) || !moveAside(dbPath)) return refuse();
  auto fresh = openPreferences(dbPath);
  if (fresh.err) return openFailed(w, fresh.err);
  Error err = storeDocument(*fresh.value, document);
  fresh.value->close();
  if (err) return http::errorReply(w, 500, "Couldn't save settings.");
  w.writeHeader(204);
}

}  // namespace

bool isJsonObjectText(std::string_view text) { return JsonObjectCheck(text).valid(); }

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
    // A body over the limit (ErrorKind::tooLarge) is refused like any unreadable one.
    if (body.err || !isJsonObjectText(body.value)) return http::errorReply(w, 400, "Invalid settings.");
    if (storeDocument(db, body.value)) return http::errorReply(w, 500, "Couldn't save settings.");
    w.writeHeader(204);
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

http::Handler serviceHandler(std::string studioOrigin, std::string dataFolder, AccountConnection& accounts) {
  std::string dbPath = dataFolder;
  if (!dbPath.empty() && dbPath.back() != '/' && dbPath.back() != '\\') dbPath += '/';
  dbPath += "preferences.db";
  return [origin = std::move(studioOrigin), dbPath, &accounts](http::ResponseWriter& w, http::Request& r) {
    if (!serviceCallAllowed(origin, r)) return http::errorReply(w, 403, "Request denied.");

    if (r.path != "/preferences") return accounts.serve(w, r);

    if (r.method == "PUT") {
      auto body = http::readAll(*r.body, kMaxPreferences);
      if (body.err || !isJsonObjectText(body.value)) return http::errorReply(w, 400, "Invalid settings.");
      return putPreferences(dbPath, body.value, w);
    }
    auto db = openPreferences(dbPath);
    if (db.err) return openFailed(w, db.err);
    servePreferences(*db.value, w, r);
    db.value->close();
  };
}

}  // namespace qs
