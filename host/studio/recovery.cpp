// The "recovery" service route and the slots behind it.
#include "recovery.h"

#include "json-check.h"
#include "recovery-record.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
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
// A slot's copy is in two files written in turn (ID.a, ID.b); ID.json is the one file of a
// slot kept by an earlier build, read as it is.
constexpr std::string_view kRecordSuffixes[] = {".a", ".b"};
constexpr std::string_view kOldCopySuffix = ".json";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kDamagedSuffix = ".damaged";
constexpr std::string_view kNewSuffix = ".new";  // a file being made, left by a crash
// Every file of a slot but its lock.
constexpr std::string_view kSlotFiles[] = {".a", ".b", ".json", ".a.new", ".b.new", ".json.new"};

using json_text::Member;

// The values of the members of object `parent` (an index into `outline`, -1 for the text's
// object) named in `names`, each there exactly once, and no others.
std::optional<std::vector<std::string_view>> exactMembers(const std::vector<Member>& outline, int parent,
                                                          std::initializer_list<std::string_view> names) {
  std::vector<std::string_view> values(names.size());
  std::vector<bool> seen(names.size(), false);
  for (const Member& m : outline) {
    if (m.parent != parent) continue;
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

// The index of the member of the text's object named `name`.
int topMember(const std::vector<Member>& outline, std::string_view name) {
  for (std::size_t k = 0; k < outline.size(); ++k)
    if (outline[k].parent < 0 && outline[k].name == name) return int(k);
  return -1;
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

// The fields of a valid JSON text from its outline (json_text::checkObject), when it has
// the shape of a copy.
std::optional<Summary> shapeOf(const std::vector<Member>& outline) {
  auto top = exactMembers(outline, -1, {"version", "time", "parts", "account", "game", "project"});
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
    if (v[4].front() != '{') return std::nullopt;
    auto game = exactMembers(outline, topMember(outline, "game"), {"id", "name", "revision"});
    if (!game || !isGameId((*game)[0]) || !isString((*game)[1]) || !isWholeNumber((*game)[2])) return std::nullopt;
    s.name = (*game)[1];
  }
  if (v[5].front() != '{') return std::nullopt;
  bool format = false, instances = false;
  int project = topMember(outline, "project");
  for (const Member& m : outline) {
    if (m.parent != project) continue;
    if (m.name == "format") format = m.value == "\"quarro-build\"";
    if (m.name == "instances") instances = m.value.front() == '[';
  }
  if (!format || !instances) return std::nullopt;
  s.order = std::strtod(std::string(s.time).c_str(), nullptr);
  return s;
}

std::optional<Summary> summarize(std::string_view text) {
  std::vector<Member> outline;
  if (text.size() > kMaxRecoveryCopy || !json_text::checkObject(text, &outline)) return std::nullopt;
  return shapeOf(outline);
}

// A large copy is checked in up to eight parts at once. Each part after the first begins
// just inside an element of an array found after its share of the copy (one of the
// project's instances), where the check's state is easy to guess; the first part's check
// takes on each later part's result once it gets to its start, when the guess was right,
// and checks that part itself when it was not.
constexpr std::size_t kPartMin = 128 * 1024;
constexpr std::size_t kMostParts = 8;
constexpr std::size_t kPartScan = 64 * 1024;  // how far past a share's start such an element is looked for

// The check of a later part, on a thread of its own that is started before the copy
// arrives: it begins once its start is known, and follows the copy as it arrives until it
// reaches its bound (where the next part begins, or the end).
class LaterPart {
 public:
  explicit LaterPart(const std::string& out) : out_(out) {
    thread_ = std::thread([this] { run(); });
  }
  ~LaterPart() { finish(); }
  void begin(std::size_t from, std::size_t bound) {
    from_ = from;
    update([&] {
      check_.emplace(json_text::ObjectCheck::inArrayElement(out_, from));
      bound_ = bound;
    });
  }
  bool begun() const { return from_ != kNone; }
  std::size_t from() const { return from_; }
  void arrived(std::size_t have) {
    update([&] { have_ = have; });
  }
  void bound(std::size_t bound) {
    update([&] { bound_ = bound; });
  }
  // Waits for the check to end.
  void finish() {
    update([&] { ended_ = true; });
    if (thread_.joinable()) thread_.join();
  }
  // Where the check got; for a part that has begun, after finish().
  const json_text::ObjectCheck& result() const { return *check_; }

 private:
  static constexpr std::size_t kNone = std::size_t(-1);
  template <class F>
  void update(F f) {
    {
      std::lock_guard guard(mu_);
      f();
    }
    cv_.notify_one();
  }
  void run() {
    std::size_t done = 0;
    for (;;) {
      std::unique_lock guard(mu_);
      cv_.wait(guard, [&] { return (check_ && std::min(have_, bound_) > done) || ended_; });
      std::size_t upTo = std::min(have_, bound_);
      if (!check_ || upTo <= done) return;  // ended
      guard.unlock();
      if (!check_->add(upTo)) return;
      done = upTo;
    }
  }

  const std::string& out_;
  std::size_t from_ = kNone;  // the handler thread's
  std::optional<json_text::ObjectCheck> check_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t have_ = 0, bound_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

// Reads a copy of `length` bytes (its Content-Length) into `out`, checking it and taking
// its record checksum (`sum`) piece by piece while the rest arrives; what the check found,
// or nothing for a body that is not a sound copy.
std::optional<Summary> readCopyOfLength(http::BodyReader& body, std::size_t length, std::string& out,
                                        recovery_record::Checksum& sum) {
  out.resize(length);
  std::vector<Member> outline;
  json_text::ObjectCheck check(out, &outline);
  bool sound = true;
  std::size_t taken = 0;
  std::size_t parts = std::clamp<std::size_t>(length / kPartMin, 1, kMostParts);
  std::vector<std::unique_ptr<LaterPart>> later;
  try {
    while (later.size() + 1 < parts) later.push_back(std::make_unique<LaterPart>(out));
  } catch (const std::system_error&) {
    parts = later.size() + 1;  // as many as there are threads for
  }
  auto share = [&](std::size_t k) { return k >= parts ? length : length / parts * k; };
  std::size_t bound = share(1);  // the first part's
  std::size_t next = 1;          // the next part to begin
  auto got = body.readFill(out.data(), length, [&](std::size_t have) {
    while (next < parts && (have >= share(next) + kPartScan || have == length)) {
      std::size_t from =
          json_text::ObjectCheck::elementStart(out, share(next), std::min(have, share(next) + kPartScan));
      // The part before ends where this one begins; without it, at the end.
      std::size_t end = from < length ? from : length;
      if (next == 1)
        bound = end;
      else
        later[next - 2]->bound(end);
      if (from == length) {
        next = parts;  // no element to begin the rest at
        break;
      }
      later[next - 1]->begin(from, share(next + 1));
      ++next;
    }
    for (std::size_t k = 0; k + 1 < next; ++k) later[k]->arrived(have);
    sum.add(std::string_view(out).substr(taken, have - taken));
    taken = have;
    if (sound) sound = check.add(std::min(have, bound));
  });
  if (got.err || got.value != length || taken != length) return std::nullopt;
  char past;
  auto more = body.read(&past, 1);
  if (more.err || more.value != 0 || !sound) return std::nullopt;
  for (auto& part : later) {
    if (!part->begun()) break;
    if (!check.add(part->from())) return std::nullopt;
    part->finish();
    check.adopt(part->result());
  }
  if (!check.end()) return std::nullopt;
  return shapeOf(outline);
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

// The whole file, or nothing when it is missing; at most a record of the copy limit and
// one byte.
Result<std::optional<std::string>> readFileBytes(const std::string& path) {
  std::ifstream in(pathOf(path), std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(pathOf(path), ec) && !ec) return std::optional<std::string>();
    return Error::make("Couldn't open " + path);
  }
  std::string data(recovery_record::kHeaderBytes + kMaxRecoveryCopy + 1, '\0');
  in.read(data.data(), std::streamsize(data.size()));
  if (in.bad()) return Error::make("Couldn't read " + path);
  data.resize(std::size_t(in.gcount()));
  return std::optional<std::string>(std::move(data));
}

void answerJson(http::ResponseWriter& w, const std::string_view body) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  w.write(body);
}

// What an ended studio's slot holds. Its views point into `bytes`: it is not copied.
struct SlotCopy {
  std::vector<std::string> files;  // the names of its files but the lock
  std::string bytes;               // the file that holds the newest copy
  std::string_view copy;           // that copy, in `bytes`
  std::optional<Summary> summary;  // when the copy is sound
};

}  // namespace

class RecoveryStore {
 public:
  std::string folder;
  std::string id;
  std::unique_ptr<prefsdb::File> lock;  // held for the studio's life
  std::mutex mu;                        // one change of this studio's slot at a time
  double lastTime = -1;                 // the time of the newest copy written
  bool closed = false;
  // This studio's slot files that hold a whole record, open for writing in place; which
  // of them holds the newest copy (-1: none), and its sequence number.
  std::unique_ptr<prefsdb::File> files[2];
  int newest = -1;
  std::atomic<std::uint64_t> sequence{0};  // read without the lock for a copy's checksum
  // The memory of the last copy received, kept for the next: a fresh one costs its pages'
  // first touch on every copy.
  std::mutex spareMu;
  std::string spare;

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

  // The files of a slot whose lock is held, and its newest sound copy: the record with the
  // highest sequence number whose checksum holds (a torn record is an older one that a
  // write did not finish), or else the one file of an earlier build's slot.
  std::unique_ptr<SlotCopy> readSlot(const std::string& slot) {
    auto holder = std::make_unique<SlotCopy>();
    SlotCopy& out = *holder;
    std::error_code ec;
    for (std::string_view suffix : kSlotFiles)
      if (std::filesystem::exists(qs::pathOf(pathOf(slot, suffix)), ec))
        out.files.push_back(slot + std::string(suffix));
    std::optional<std::uint64_t> best;
    for (std::string_view suffix : kRecordSuffixes) {
      auto bytes = readFileBytes(pathOf(slot, suffix));
      if (bytes.err || !bytes.value) continue;
      auto record = recovery_record::read(*bytes.value);
      if (!record || (best && record->sequence <= *best)) continue;
      best = record->sequence;
      std::size_t at = std::size_t(record->copy.data() - bytes.value->data()), size = record->copy.size();
      out.bytes = std::move(*bytes.value);
      out.copy = std::string_view(out.bytes).substr(at, size);
    }
    if (!best) {
      auto bytes = readFileBytes(pathOf(slot, kOldCopySuffix));
      if (bytes.err || !bytes.value) return holder;
      out.bytes = std::move(*bytes.value);
      out.copy = out.bytes;
    }
    out.summary = summarize(out.copy);
    return holder;
  }

  // Whether a slot holds anything that may be a copy.
  static bool holdsCopy(const SlotCopy& c) {
    return std::any_of(c.files.begin(), c.files.end(), [](const std::string& f) { return !f.ends_with(kNewSuffix); });
  }

  // Moves an unreadable slot's copies aside, where they stay for a person to look at (only
  // the newest such copy of a slot is kept), and ends the slot.
  void setAside(const std::string& slot, const SlotCopy& c) {
    for (const std::string& f : c.files)
      if (f.ends_with(kNewSuffix))
        platform::removeFileDurably(folder, f);
      else
        platform::renameDurably(folder, f, f + std::string(kDamagedSuffix));
    removeLock(slot);
  }

  // Removes a slot whose lock is held: its files, then the lock file itself.
  Error removeSlot(const std::string& slot, const SlotCopy& c) {
    for (const std::string& f : c.files)
      if (Error e = platform::removeFileDurably(folder, f)) return e;
    removeLock(slot);
    return {};
  }

  // The lock file goes while it is held, so that no other studio can be holding it; a
  // studio that opened it just before takes a lock on a file that is no longer there, and
  // openRecovery looks for that.
  void removeLock(const std::string& slot) {
    std::error_code ec;
    std::filesystem::remove(qs::pathOf(pathOf(slot, kLockSuffix)), ec);
  }

  bool ownFileExists(int k) const {
    std::error_code ec;
    return std::filesystem::exists(qs::pathOf(pathOf(id, kRecordSuffixes[k])), ec);
  }

  void forgetOwnFiles() {
    for (auto& f : files) f.reset();
    newest = -1;
    sequence = 0;
    lastTime = -1;
  }

  // Writes `copy` as this slot's newest record, into the file that does not hold the
  // newest one. A file's first record is made as a new file renamed into place with the
  // folder flushed, so that its name survives a power loss too; later ones are written over
  // it and flushed, one write and one flush, and a cut-short write spoils only the older
  // record. Until it is flushed, the newest record stays the one readers take.
  // `sum` is the copy's checksum for sequence number `summedFor`, when it was taken as
  // the copy arrived.
  Error writeOwnCopy(std::string_view copy, const recovery_record::Checksum* sum = nullptr,
                     std::uint64_t summedFor = 0) {
    int target = newest == 0 ? 1 : 0;
    std::string head = sum && summedFor == sequence + 1
                           ? recovery_record::header(sequence + 1, copy.size(), sum->value())
                           : recovery_record::header(sequence + 1, copy);
    if (!files[target]) {
      std::string record = head;
      record += copy;
      if (Error e = platform::replaceFileDurably(folder, id + std::string(kRecordSuffixes[target]), record)) return e;
      auto opened = prefsdb::osFileSystem().open(pathOf(id, kRecordSuffixes[target]), false, 0600);
      if (!opened.err) files[target] = std::move(opened.value);
    } else {
      prefsdb::File& f = *files[target];
      Error e = f.writeAt(head.data(), head.size(), 0);
      if (!e) e = f.writeAt(copy.data(), copy.size(), head.size());
      if (!e) e = f.sync();
      if (e) return e;
    }
    newest = target;
    ++sequence;
    return {};
  }

  Error removeOwnCopies() {
    forgetOwnFiles();
    for (std::string_view suffix : kRecordSuffixes)
      if (Error e = platform::removeFileDurably(folder, id + std::string(suffix))) return e;
    return {};
  }

  // A copy left in this studio's own slot by an earlier page (a reload, or a page that
  // stopped) becomes an ended slot of its own, so that it is offered like any other and
  // the new page's copies do not overwrite it.
  Error retireOwnCopy() {
    if (!ownFileExists(0) && !ownFileExists(1)) return {};
    auto slot = freshId();
    if (slot.err) return slot.err;
    forgetOwnFiles();
    for (std::string_view suffix : kRecordSuffixes) {
      std::error_code ec;
      if (!std::filesystem::exists(qs::pathOf(pathOf(id, suffix)), ec)) continue;
      if (Error e = platform::renameDurably(folder, id + std::string(suffix), slot.value + std::string(suffix)))
        return e;
    }
    return {};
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
    // Another studio that found this lock file before it was locked may have removed it as
    // the lock of an ended slot: a lock on a file that is gone holds nothing.
    std::error_code ec;
    if (!held.value || !std::filesystem::exists(pathOf(store->pathOf(id.value, kLockSuffix)), ec)) continue;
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
  bool kept = store.ownFileExists(0) || store.ownFileExists(1);
  store.forgetOwnFiles();
  if (!kept) store.removeLock(store.id);
  store.lock->close();
  store.lock.reset();
}

bool isRecoveryCopy(std::string_view text) { return summarize(text).has_value(); }

namespace {

// The slot id of a file of the recovery folder, when it is a slot's copy, temporary file
// or lock.
std::optional<std::string> slotOfFile(const std::string& name) {
  if (name.size() <= kIdBytes * 2 || name[kIdBytes * 2] != '.') return std::nullopt;
  std::string slot = name.substr(0, kIdBytes * 2);
  std::string_view suffix = std::string_view(name).substr(kIdBytes * 2);
  if (!isSlotId(slot)) return std::nullopt;
  if (suffix == kLockSuffix || std::find(std::begin(kSlotFiles), std::end(kSlotFiles), suffix) != std::end(kSlotFiles))
    return slot;
  return std::nullopt;
}

void listCopies(RecoveryStore& store, http::ResponseWriter& w) {
  {
    std::lock_guard guard(store.mu);
    if (!store.usable() || store.retireOwnCopy()) return http::errorReply(w, 500, "Couldn't read recovery copies.");
  }
  std::error_code ec;
  std::set<std::string> slots;
  for (std::filesystem::directory_iterator it(pathOf(store.folder), ec), end; !ec && it != end; it.increment(ec)) {
    auto slot = slotOfFile(it->path().filename().string());
    if (slot && *slot != store.id) slots.insert(*slot);
  }
  if (ec) return http::errorReply(w, 500, "Couldn't read recovery copies.");

  std::vector<std::unique_ptr<SlotCopy>> kept;  // holds the bytes the summaries' views point into
  std::vector<Summary> sound;
  int unreadable = 0;
  for (const std::string& slot : slots) {
    auto held = store.hold(slot);
    if (held.err || !held.value) continue;  // its studio still runs
    kept.push_back(store.readSlot(slot));
    SlotCopy& c = *kept.back();
    if (!RecoveryStore::holdsCopy(c)) {
      // What a studio that ended without a copy (or crashed while making its first) leaves.
      store.removeSlot(slot, c);
      continue;
    }
    if (!c.summary) {
      store.setAside(slot, c);
      ++unreadable;
      continue;
    }
    c.summary->id = slot;
    sound.push_back(*c.summary);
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
  std::size_t length = 0;
  if (auto field = r.header.get("Content-Length")) length = std::size_t(std::strtoull(field->c_str(), nullptr, 10));
  std::string body;
  {
    std::lock_guard guard(store.spareMu);
    body.swap(store.spare);
  }
  struct GiveBack {
    RecoveryStore& store;
    std::string& body;
    ~GiveBack() {
      std::lock_guard guard(store.spareMu);
      if (body.capacity() > store.spare.capacity()) body.swap(store.spare);
    }
  } giveBack{store, body};
  std::optional<Summary> summary;
  // The checksum is taken for the sequence number the copy will most likely get.
  const std::uint64_t summedFor = store.sequence + 1;
  std::optional<recovery_record::Checksum> sum;
  if (length > 0 && length <= kMaxRecoveryCopy) {
    sum.emplace(summedFor, length);
    summary = readCopyOfLength(*r.body, length, body, *sum);
  } else {
    auto all = http::readAll(*r.body, kMaxRecoveryCopy);
    if (!all.err) {
      body = std::move(all.value);
      summary = summarize(body);
    }
  }
  if (!summary) return http::errorReply(w, 400, "Invalid recovery copy.");
  std::lock_guard guard(store.mu);
  if (!store.usable()) return http::errorReply(w, 500, "Couldn't keep a recovery copy.");
  // A copy that overtook an older one on another connection is not replaced by it.
  if (summary->order < store.lastTime) return w.writeHeader(204);
  if (store.writeOwnCopy(body, sum ? &*sum : nullptr, summedFor))
    return http::errorReply(w, 500, "Couldn't keep a recovery copy.");
  store.lastTime = summary->order;
  w.writeHeader(204);
}

void removeOwnCopy(RecoveryStore& store, http::ResponseWriter& w) {
  std::lock_guard guard(store.mu);
  if (!store.usable() || store.removeOwnCopies()) return http::errorReply(w, 500, "Couldn't remove the recovery copy.");
  w.writeHeader(204);
}

void serveSlot(RecoveryStore& store, const std::string& slot, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "DELETE") return http::errorReply(w, 405, "Method not allowed.");
  if (!isSlotId(slot) || slot == store.id) return http::errorReply(w, 404, "No such recovery copy.");
  if (!store.usable()) return http::errorReply(w, 404, "No such recovery copy.");
  auto held = store.hold(slot);
  if (held.err || !held.value) return http::errorReply(w, 404, "No such recovery copy.");
  auto kept = store.readSlot(slot);
  SlotCopy& c = *kept;
  if (!RecoveryStore::holdsCopy(c)) {
    store.removeSlot(slot, c);
    return http::errorReply(w, 404, "No such recovery copy.");
  }
  if (r.method == "DELETE") {
    if (store.removeSlot(slot, c)) return http::errorReply(w, 500, "Couldn't remove the recovery copy.");
    return w.writeHeader(204);
  }
  if (!c.summary) {
    store.setAside(slot, c);
    return http::errorReply(w, 404, "No such recovery copy.");
  }
  answerJson(w, c.copy);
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
