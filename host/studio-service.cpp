// The service route: checks that a call comes from the studio page, answers the
// preferences itself and hands every other call to the account proxy.
#include <chrono>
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
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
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
    if (peek() == '0') ++i_;
    else if (!(peek() >= '1' && peek() <= '9') || !digits()) return false;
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
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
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
    if (body.err || !isJsonObjectText(body.value)) return http::errorReply(w, 400, "Invalid settings.");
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
