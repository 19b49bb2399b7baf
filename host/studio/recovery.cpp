// The "recovery" service route and the slots behind it.
#include "recovery.h"

#include "json-text.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file.h"
#include "studio.h"
#include "system.h"

namespace qs {

namespace {

constexpr std::size_t kIdBytes = 8;
constexpr std::string_view kCopySuffix = ".json";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kDamagedSuffix = ".damaged";

// Readers over text that is already known to be valid JSON (isJsonObjectText).
using json_text::skipSpace;
using json_text::skipString;
using json_text::skipValue;

struct Member {
  std::string_view name;   // between the quotation marks, as written
  std::string_view value;  // the value's text
};

// The members of the object value `object`, in order.
std::vector<Member> membersOf(std::string_view object) {
  std::vector<Member> out;
  std::size_t i = skipSpace(object, 1);
  while (i < object.size() && object[i] == '"') {
    std::size_t end = skipString(object, i);
    Member m;
    m.name = object.substr(i + 1, end - i - 2);
    i = skipSpace(object, end) + 1;  // the colon
    i = skipSpace(object, i);
    std::size_t valueEnd = skipValue(object, i);
    m.value = object.substr(i, valueEnd - i);
    out.push_back(m);
    i = skipSpace(object, valueEnd);
    if (i < object.size() && object[i] == ',') i = skipSpace(object, i + 1);
  }
  return out;
}

// The members named in `names`, each exactly once, and no others.
std::optional<std::vector<std::string_view>> exactMembers(std::string_view object,
                                                          std::initializer_list<std::string_view> names) {
  if (object.empty() || object.front() != '{') return std::nullopt;
  std::vector<std::string_view> values(names.size());
  std::vector<bool> seen(names.size(), false);
  for (const Member& m : membersOf(object)) {
    auto at = std::find(names.begin(), names.end(), m.name);
    if (at == names.end()) return std::nullopt;
    std::size_t k = std::size_t(at - names.begin());
    if (seen[k]) return std::nullopt;
    seen[k] = true;
    values[k] = m.value;
  }
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) return std::nullopt;
  return values;
}

bool isWholeNumber(std::string_view v) {
  return !v.empty() && v.size() <= 15 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         (v.size() == 1 || v[0] != '0');
}

bool isString(std::string_view v) { return v.size() >= 2 && v.front() == '"'; }
bool isNumber(std::string_view v) { return !v.empty() && (v[0] == '-' || (v[0] >= '0' && v[0] <= '9')); }

bool isGameId(std::string_view v) {
  if (v.size() != 34 || v.front() != '"' || v.back() != '"') return false;
  return std::all_of(v.begin() + 1, v.end() - 1,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A copy's fields as the listing shows them; raw JSON texts.
struct Summary {
  std::string id;
  std::string_view time, parts, name, account;
  double order = 0;
};

std::optional<Summary> summarize(std::string_view text) {
  if (text.size() > kMaxRecoveryCopy || !isJsonObjectText(text)) return std::nullopt;
  std::size_t start = skipSpace(text, 0);
  auto top = exactMembers(text.substr(start), {"version", "time", "parts", "account", "game", "project"});
  if (!top) return std::nullopt;
  const auto& v = *top;
  if (v[0] != "1" || !isNumber(v[1]) || !isWholeNumber(v[2])) return std::nullopt;
  if (v[3] != "null" && !isString(v[3])) return std::nullopt;
  Summary s;
  s.time = v[1];
  s.parts = v[2];
  s.account = v[3];
  s.name = "null";
  if (v[4] != "null") {
    auto game = exactMembers(v[4], {"id", "name", "revision"});
    if (!game || !isGameId((*game)[0]) || !isString((*game)[1]) || !isWholeNumber((*game)[2])) return std::nullopt;
    s.name = (*game)[1];
  }
  if (v[5].empty() || v[5].front() != '{') return std::nullopt;
  bool format = false, instances = false;
  for (const Member& m : membersOf(v[5])) {
    if (m.name == "format") format = m.value == "\"quarro-build\"";
    if (m.name == "instances") instances = !m.value.empty() && m.value.front() == '[';
  }
  if (!format || !instances) return std::nullopt;
  s.order = std::strtod(std::string(s.time).c_str(), nullptr);
  return s;
}

bool isSlotId(std::string_view id) {
  return id.size() == kIdBytes * 2 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::filesystem::path pathOf(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

Result<std::string> freshId() {
  unsigned char random[kIdBytes];
  if (Error e = platform::secureRandom(random, sizeof random)) return e;
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (unsigned char b : random) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

// The whole file, or nothing when it is missing; at most the copy limit and one byte.
Result<std::optional<std::string>> readCopy(const std::string& path) {
  std::ifstream in(pathOf(path), std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(pathOf(path), ec) && !ec) return std::optional<std::string>();
    return Error::make("Couldn't open " + path);
  }
  std::string data(kMaxRecoveryCopy + 1, '\0');
  in.read(data.data(), std::streamsize(data.size()));
  if (in.bad()) return Error::make("Couldn't read " + path);
  data.resize(std::size_t(in.gcount()));
  return std::optional<std::string>(std::move(data));
}

void answerJson(http::ResponseWriter& w, const std::string& body) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  w.write(body);
}

}  // namespace

class RecoveryStore {
 public:
  std::string folder;
  std::string id;
  std::unique_ptr<prefsdb::File> lock;  // held for the studio's life
  std::mutex mu;                        // one change of this studio's slot at a time
  double lastTime = -1;                 // the time of the newest copy written
  bool closed = false;

  std::string pathOf(const std::string& slot, std::string_view suffix) const {
    return folder + "/" + slot + std::string(suffix);
  }
  bool usable() const { return lock != nullptr && !closed; }

  // The lock of an ended studio's slot, taken for one request; null while that studio
  // runs (or another one holds it for a moment).
  Result<std::unique_ptr<prefsdb::File>> hold(const std::string& slot) {
    auto file = prefsdb::osFileSystem().open(pathOf(slot, kLockSuffix), false, 0600);
    if (file.err) return file.err;
    auto taken = file.value->tryLock(true);
    if (taken.err) return taken.err;
    if (!taken.value) return std::unique_ptr<prefsdb::File>();
    return std::move(file.value);
  }

  // Moves an unreadable copy aside, where it stays for a person to look at; only the
  // newest such copy of a slot is kept.
  void setAside(const std::string& slot) {
    platform::renameDurably(folder, slot + std::string(kCopySuffix),
                            slot + std::string(kCopySuffix) + std::string(kDamagedSuffix));
  }

  // A copy left in this studio's own slot by an earlier page (a reload, or a page that
  // stopped) becomes an ended slot of its own, so that it is offered like any other and
  // the new page's copies do not overwrite it.
  Error retireOwnCopy() {
    std::error_code ec;
    if (!std::filesystem::exists(qs::pathOf(pathOf(id, kCopySuffix)), ec)) return {};
    auto slot = freshId();
    if (slot.err) return slot.err;
    lastTime = -1;
    return platform::renameDurably(folder, id + std::string(kCopySuffix), slot.value + std::string(kCopySuffix));
  }
};

std::shared_ptr<RecoveryStore> openRecovery(const std::string& dataFolder) {
  auto store = std::make_shared<RecoveryStore>();
  std::string base = dataFolder;
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  store->folder = base + "/recovery";
  if (platform::makePrivateFolder(store->folder)) return store;
  for (int attempt = 0; attempt < 4 && !store->lock; ++attempt) {
    auto id = freshId();
    if (id.err) return store;
    auto held = store->hold(id.value);
    if (held.err) return store;
    store->id = id.value;
    store->lock = std::move(held.value);
  }
  return store;
}

void closeRecovery(RecoveryStore& store) {
  std::lock_guard guard(store.mu);
  if (store.closed) return;
  store.closed = true;
  if (!store.lock) return;
  std::error_code ec;
  if (!std::filesystem::exists(pathOf(store.pathOf(store.id, kCopySuffix)), ec) && !ec)
    std::filesystem::remove(pathOf(store.pathOf(store.id, kLockSuffix)), ec);
  store.lock->close();
  store.lock.reset();
}

bool isRecoveryCopy(std::string_view text) { return summarize(text).has_value(); }

namespace {

void listCopies(RecoveryStore& store, http::ResponseWriter& w) {
  {
    std::lock_guard guard(store.mu);
    if (!store.usable() || store.retireOwnCopy()) return http::errorReply(w, 500, "Couldn't read recovery copies.");
  }
  std::error_code ec;
  std::vector<std::string> slots;
  for (std::filesystem::directory_iterator it(pathOf(store.folder), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() <= kCopySuffix.size() || !name.ends_with(kCopySuffix)) continue;
    std::string slot = name.substr(0, name.size() - kCopySuffix.size());
    if (isSlotId(slot) && slot != store.id) slots.push_back(slot);
  }
  if (ec) return http::errorReply(w, 500, "Couldn't read recovery copies.");

  std::vector<std::string> texts;  // kept alive for the summaries' views
  texts.reserve(slots.size());
  std::vector<Summary> sound;
  int unreadable = 0;
  for (const std::string& slot : slots) {
    auto held = store.hold(slot);
    if (held.err || !held.value) continue;  // its studio still runs
    auto text = readCopy(store.pathOf(slot, kCopySuffix));
    if (text.err || !text.value) continue;
    texts.push_back(std::move(*text.value));
    auto summary = summarize(texts.back());
    if (!summary) {
      store.setAside(slot);
      std::filesystem::remove(pathOf(store.pathOf(slot, kLockSuffix)), ec);
      ++unreadable;
      continue;
    }
    summary->id = slot;
    sound.push_back(*summary);
  }
  std::stable_sort(sound.begin(), sound.end(), [](const Summary& a, const Summary& b) { return a.order > b.order; });
  std::string body = "{\"copies\":[";
  for (std::size_t k = 0; k < sound.size(); ++k) {
    const Summary& s = sound[k];
    if (k) body += ',';
    body += "{\"id\":\"" + s.id + "\",\"time\":";
    body.append(s.time).append(",\"parts\":").append(s.parts).append(",\"name\":").append(s.name);
    body.append(",\"account\":").append(s.account).append("}");
  }
  body += "],\"unreadable\":" + std::to_string(unreadable) + "}";
  answerJson(w, body);
}

void putCopy(RecoveryStore& store, http::ResponseWriter& w, http::Request& r) {
  auto body = http::readAll(*r.body, kMaxRecoveryCopy);
  if (body.err) return http::errorReply(w, 400, "Invalid recovery copy.");
  auto summary = summarize(body.value);
  if (!summary) return http::errorReply(w, 400, "Invalid recovery copy.");
  std::lock_guard guard(store.mu);
  if (!store.usable()) return http::errorReply(w, 500, "Couldn't keep a recovery copy.");
  // A copy that overtook an older one on another connection is not replaced by it.
  if (summary->order < store.lastTime) return w.writeHeader(204);
  if (platform::replaceFileDurably(store.folder, store.id + std::string(kCopySuffix), body.value))
    return http::errorReply(w, 500, "Couldn't keep a recovery copy.");
  store.lastTime = summary->order;
  w.writeHeader(204);
}

void removeOwnCopy(RecoveryStore& store, http::ResponseWriter& w) {
  std::lock_guard guard(store.mu);
  if (!store.usable()) return http::errorReply(w, 500, "Couldn't remove the recovery copy.");
  if (platform::removeFileDurably(store.folder, store.id + std::string(kCopySuffix)))
    return http::errorReply(w, 500, "Couldn't remove the recovery copy.");
  store.lastTime = -1;
  w.writeHeader(204);
}

void serveSlot(RecoveryStore& store, const std::string& slot, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "DELETE") return http::errorReply(w, 405, "Method not allowed.");
  if (!isSlotId(slot) || slot == store.id) return http::errorReply(w, 404, "No such recovery copy.");
  if (!store.usable()) return http::errorReply(w, 404, "No such recovery copy.");
  auto held = store.hold(slot);
  if (held.err || !held.value) return http::errorReply(w, 404, "No such recovery copy.");
  std::error_code ec;
  if (!std::filesystem::exists(pathOf(store.pathOf(slot, kCopySuffix)), ec)) {
    // A lock file alone is what a studio that ended without a copy leaves.
    std::filesystem::remove(pathOf(store.pathOf(slot, kLockSuffix)), ec);
    return http::errorReply(w, 404, "No such recovery copy.");
  }
  if (r.method == "DELETE") {
    if (platform::removeFileDurably(store.folder, slot + std::string(kCopySuffix)))
      return http::errorReply(w, 500, "Couldn't remove the recovery copy.");
    std::filesystem::remove(pathOf(store.pathOf(slot, kLockSuffix)), ec);
    return w.writeHeader(204);
  }
  auto text = readCopy(store.pathOf(slot, kCopySuffix));
  if (text.err || !text.value) return http::errorReply(w, 500, "Couldn't read recovery copies.");
  if (!isRecoveryCopy(*text.value)) {
    store.setAside(slot);
    std::filesystem::remove(pathOf(store.pathOf(slot, kLockSuffix)), ec);
    return http::errorReply(w, 404, "No such recovery copy.");
  }
  answerJson(w, *text.value);
}

}  // namespace

void serveRecovery(RecoveryStore& store, http::ResponseWriter& w, http::Request& r) {
  std::string_view path = r.path;
  if (path.starts_with("/recovery/")) return serveSlot(store, std::string(path.substr(10)), w, r);
  if (r.method == "GET") return listCopies(store, w);
  if (r.method == "PUT") return putCopy(store, w, r);
  if (r.method == "DELETE") return removeOwnCopy(store, w);
  http::errorReply(w, 405, "Method not allowed.");
}

}  // namespace qs
