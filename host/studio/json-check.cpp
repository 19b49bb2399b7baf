#include "json-check.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace qs::json_text {
namespace {

// The check is a table-driven automaton over bytes: each state and byte give the next
// state, so that the hot loop is one load and one compare a byte, and the check stops and
// resumes at any byte as the text arrives. The few bytes that need the stack of open
// objects and arrays (brackets, commas between members, colons, the quotation mark
// before a member name or string) lead to actions instead. The states of values come in
// two sets, for values in an array and in an object, so that a comma between array
// elements is a plain step.
enum State : int {
  kStart,     // before the text's object
  kObjFirst,  // after '{': a member name or '}'
  kName,      // after ',' in an object: a member name
  kColon,     // after a member name
  kEnd,       // after the text's object: white space only
  kArrFirst,  // after '[': a value or ']'
  kContexts,  // then the value states in an array, then in an object
};

// The value states of one context, from its base.
enum ValueState : int {
  kValue,  // a value must come
  kAfter,  // after a value: a comma or the end of the object or array
  kMinus,  // numbers, by the last part read
  kZero,
  kInt,
  kDot,
  kFrac,
  kExp,
  kExpSign,
  kExpDigits,
  kLiteral,  // the letters of true, false and null, one state a letter left
  kString = kLiteral + 10,
};

// The states of one string, from its base.
enum StringState : int {
  kIn,       // between the quotation marks
  kEscape,   // after a backslash
  kHex1,     // the digits of \uXXXX still to come
  kHex2,     // ...
  kHex3,     //
  kHex4,     //
  kCont1,    // UTF-8 continuation bytes still to come
  kCont2,    //
  kCont3,    //
  kAfterE0,  // a continuation byte in A0..BF (no overlong forms)
  kAfterED,  // in 80..9F (no surrogates)
  kAfterF0,  // in 90..BF (no overlong forms)
  kAfterF4,  // in 80..8F (nothing past U+10FFFF)
  kStringStates
};

constexpr int kValueStates = int(kString) + int(kStringStates);
constexpr int kInArray = kContexts;
constexpr int kInObject = kContexts + kValueStates;
constexpr int kNameString = kContexts + 2 * kValueStates;
constexpr int kStates = kNameString + kStringStates;

// The table holds each next state times 256 (its row's offset); actions come after them.
constexpr std::uint16_t row(int state) { return std::uint16_t(state * 256); }
enum Action : std::uint16_t {
  kOpenObject = 0xF000,
  kOpenArray,
  kCloseObject,
  kCloseArray,
  kMemberComma,
  kArrayString,   // the quotation mark that opens a string in an array
  kObjectString,  // ... in an object
  kNameStart,     // the quotation mark that opens a member name
  kMemberColon,
  kInvalid,
};
static_assert(kStates * 256 < kOpenObject);

using Table = std::array<std::uint16_t, kStates * 256>;

constexpr void set(Table& t, int state, int from, int to, std::uint16_t next) {
  for (int c = from; c <= to; ++c) t[std::size_t(state * 256 + c)] = next;
}
constexpr void set(Table& t, int state, char c, std::uint16_t next) { set(t, state, c, c, next); }
constexpr void setSpace(Table& t, int state, std::uint16_t next) {
  for (char c : {' ', '\t', '\n', '\r'}) set(t, state, c, next);
}

// The bytes that may end a value of context `ctx` (after its last byte or white space).
constexpr void setValueEnd(Table& t, int state, int ctx) {
  setSpace(t, state, row(ctx + kAfter));
  set(t, state, ',', ctx == kInArray ? row(kInArray + kValue) : std::uint16_t(kMemberComma));
  set(t, state, '}', kCloseObject);
  set(t, state, ']', kCloseArray);
}

// The first byte of a value of context `ctx`.
constexpr void setValueStart(Table& t, int state, int ctx) {
  set(t, state, '{', kOpenObject);
  set(t, state, '[', kOpenArray);
  set(t, state, '"', ctx == kInArray ? kArrayString : kObjectString);
  set(t, state, '-', row(ctx + kMinus));
  set(t, state, '0', row(ctx + kZero));
  set(t, state, '1', '9', row(ctx + kInt));
  set(t, state, 't', row(ctx + kLiteral + 0));  // "rue"
  set(t, state, 'f', row(ctx + kLiteral + 3));  // "alse"
  set(t, state, 'n', row(ctx + kLiteral + 7));  // "ull"
}

constexpr void setString(Table& t, int base, int close) {
  set(t, base + kIn, 0x20, 0x7F, row(base + kIn));
  set(t, base + kIn, '"', row(close));
  set(t, base + kIn, '\\', row(base + kEscape));
  set(t, base + kIn, 0xC2, 0xDF, row(base + kCont1));
  set(t, base + kIn, 0xE0, 0xE0, row(base + kAfterE0));
  set(t, base + kIn, 0xE1, 0xEC, row(base + kCont2));
  set(t, base + kIn, 0xED, 0xED, row(base + kAfterED));
  set(t, base + kIn, 0xEE, 0xEF, row(base + kCont2));
  set(t, base + kIn, 0xF0, 0xF0, row(base + kAfterF0));
  set(t, base + kIn, 0xF1, 0xF3, row(base + kCont3));
  set(t, base + kIn, 0xF4, 0xF4, row(base + kAfterF4));
  for (char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) set(t, base + kEscape, c, row(base + kIn));
  set(t, base + kEscape, 'u', row(base + kHex1));
  for (int k = 0; k < 4; ++k) {
    std::uint16_t next = row(k == 3 ? base + kIn : base + kHex1 + k + 1);
    set(t, base + kHex1 + k, '0', '9', next);
    set(t, base + kHex1 + k, 'a', 'f', next);
    set(t, base + kHex1 + k, 'A', 'F', next);
  }
  set(t, base + kCont1, 0x80, 0xBF, row(base + kIn));
  set(t, base + kCont2, 0x80, 0xBF, row(base + kCont1));
  set(t, base + kCont3, 0x80, 0xBF, row(base + kCont2));
  set(t, base + kAfterE0, 0xA0, 0xBF, row(base + kCont1));
  set(t, base + kAfterED, 0x80, 0x9F, row(base + kCont1));
  set(t, base + kAfterF0, 0x90, 0xBF, row(base + kCont2));
  set(t, base + kAfterF4, 0x80, 0x8F, row(base + kCont2));
}

constexpr void setValues(Table& t, int ctx) {
  setSpace(t, ctx + kValue, row(ctx + kValue));
  setValueStart(t, ctx + kValue, ctx);
  setValueEnd(t, ctx + kAfter, ctx);

  set(t, ctx + kMinus, '0', row(ctx + kZero));
  set(t, ctx + kMinus, '1', '9', row(ctx + kInt));
  setValueEnd(t, ctx + kZero, ctx);
  set(t, ctx + kZero, '.', row(ctx + kDot));
  setValueEnd(t, ctx + kInt, ctx);
  set(t, ctx + kInt, '0', '9', row(ctx + kInt));
  set(t, ctx + kInt, '.', row(ctx + kDot));
  set(t, ctx + kDot, '0', '9', row(ctx + kFrac));
  setValueEnd(t, ctx + kFrac, ctx);
  set(t, ctx + kFrac, '0', '9', row(ctx + kFrac));
  for (int s : {kZero, kInt, kFrac}) {
    set(t, ctx + s, 'e', row(ctx + kExp));
    set(t, ctx + s, 'E', row(ctx + kExp));
  }
  set(t, ctx + kExp, '0', '9', row(ctx + kExpDigits));
  set(t, ctx + kExp, '+', row(ctx + kExpSign));
  set(t, ctx + kExp, '-', row(ctx + kExpSign));
  set(t, ctx + kExpSign, '0', '9', row(ctx + kExpDigits));
  setValueEnd(t, ctx + kExpDigits, ctx);
  set(t, ctx + kExpDigits, '0', '9', row(ctx + kExpDigits));

  // "rue", "alse", "ull": each letter leads to the next; the last ends the value.
  const char* rest = "ruealseull";
  for (int k = 0; k < 10; ++k) {
    bool last = k == 2 || k == 6 || k == 9;
    set(t, ctx + kLiteral + k, rest[k], row(last ? ctx + kAfter : ctx + kLiteral + k + 1));
  }
  setString(t, ctx + kString, ctx + kAfter);
}

constexpr Table makeTable() {
  Table t{};
  t.fill(kInvalid);
  setSpace(t, kStart, row(kStart));
  set(t, kStart, '{', kOpenObject);
  setSpace(t, kObjFirst, row(kObjFirst));
  set(t, kObjFirst, '"', kNameStart);
  set(t, kObjFirst, '}', kCloseObject);
  setSpace(t, kName, row(kName));
  set(t, kName, '"', kNameStart);
  setSpace(t, kColon, row(kColon));
  set(t, kColon, ':', kMemberColon);
  setSpace(t, kEnd, row(kEnd));
  setSpace(t, kArrFirst, row(kArrFirst));
  setValueStart(t, kArrFirst, kInArray);
  set(t, kArrFirst, ']', kCloseArray);
  setValues(t, kInArray);
  setValues(t, kInObject);
  setString(t, kNameString, kColon);
  return t;
}

constexpr Table kTable = makeTable();

// The end of the run of string bytes from `i` that need no look (printable ASCII but the
// quotation mark and the backslash), taken eight at a time; bytes before `have` only.
std::size_t plainRun(const unsigned char* p, std::size_t i, std::size_t have) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zeroByte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (i + 8 <= have) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A byte under 0x20 or past 0x7F, a quotation mark or a backslash stops the run.
    if (((w - kOnes * 0x20) | w | zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\'))) & kHigh) break;
    i += 8;
  }
  return i;
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

ObjectCheck::ObjectCheck(std::string_view text, std::vector<Member>* outline) : text_(text), outline_(outline) {
  if (outline_) outline_->clear();
}

bool ObjectCheck::add(std::size_t have) {
  if (have > text_.size()) have = text_.size();
  if (invalid_ || stopped_ || have <= at_) return !invalid_;
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t i = at_;
  std::uint16_t state = state_;
  for (; i < have; ++i) {
    std::uint16_t next = kTable[state + p[i]];
    if (next < kOpenObject) {
      state = next;
      continue;
    }
    switch (next) {
      case kOpenObject:
      case kOpenArray: {
        const bool object = next == kOpenObject;
        const std::size_t depth = kinds_.size();
        if (depth < 2) {
          Open& o = noted_[depth];
          o = Open{};
          // Noted: the text's object, and an object that is the value of one of its members.
          if (outline_ && object && (depth == 0 || noted_[0].pending >= 0)) {
            o.noted = true;
            o.parent = depth == 0 ? -1 : noted_[0].pending;
          }
        }
        kinds_.push_back(object ? '{' : '[');
        state = row(object ? kObjFirst : kArrFirst);
        continue;
      }
      case kCloseObject:
      case kCloseArray:
        if (kinds_.size() == floor_) {
          stopped_ = true;
          at_ = i;
          state_ = state;
          return true;
        }
        if ((kinds_.back() == '{') != (next == kCloseObject)) break;
        endValue(i);
        kinds_.pop_back();
        state = row(kinds_.empty() ? kEnd : kinds_.back() == '{' ? kInObject + kAfter : kInArray + kAfter);
        continue;
      case kMemberComma:
        endValue(i);
        state = row(kName);
        continue;
      case kArrayString:
      case kObjectString:
        i = plainRun(p, i + 1, have) - 1;
        state = row((next == kArrayString ? kInArray : kInObject) + kString + kIn);
        continue;
      case kNameStart:
        nameStart_ = i;
        i = plainRun(p, i + 1, have) - 1;
        state = row(kNameString + kIn);
        continue;
      case kMemberColon:
        if (kinds_.size() <= 2 && noted_[kinds_.size() - 1].noted) {
          std::size_t end = i;
          while (p[end - 1] != '"') --end;  // back over white space to the closing quotation mark
          Open& o = noted_[kinds_.size() - 1];
          o.pending = int(outline_->size());
          o.valueStart = i + 1;
          outline_->push_back({text_.substr(nameStart_ + 1, end - 1 - (nameStart_ + 1)), {}, o.parent});
        }
        state = row(kInObject + kValue);
        continue;
      default:
        break;
    }
    invalid_ = true;
    break;
  }
  at_ = i;
  state_ = state;
  return !invalid_;
}

// At the comma or bracket after a value in the innermost open object or array: notes the
// value of the member it ends, when that member is noted.
void ObjectCheck::endValue(std::size_t at) {
  if (kinds_.size() > 2) return;
  Open& o = noted_[kinds_.size() - 1];
  if (o.pending < 0) return;
  std::size_t from = o.valueStart, to = at;
  while (from < to && isSpace(static_cast<unsigned char>(text_[from]))) ++from;
  while (to > from && isSpace(static_cast<unsigned char>(text_[to - 1]))) --to;
  (*outline_)[std::size_t(o.pending)].value = text_.substr(from, to - from);
  o.pending = -1;
}

ObjectCheck ObjectCheck::inArrayElement(std::string_view text, std::size_t from) {
  ObjectCheck check(text, nullptr);
  check.kinds_ = "[{";
  check.floor_ = 1;
  check.from_ = check.at_ = from;
  check.state_ = row(kObjFirst);
  return check;
}

std::size_t ObjectCheck::elementStart(std::string_view text, std::size_t from, std::size_t have) {
  have = std::min(have, text.size());
  for (std::size_t i = from; i + 3 <= have; ++i)
    if (text[i] == '}' && text[i + 1] == ',' && text[i + 2] == '{') return i + 3;
  return text.size();
}

bool ObjectCheck::adopt(const ObjectCheck& later) {
  // Deeper than the outline goes, the rest of the check does not depend on what is below
  // the array: the guess holds when the state and the two innermost levels match.
  if (invalid_ || later.invalid_ || at_ != later.from_ || state_ != row(kObjFirst) || kinds_.size() < 4 ||
      !kinds_.ends_with("[{"))
    return false;
  kinds_.resize(kinds_.size() - 2);
  kinds_ += later.kinds_;
  state_ = later.state_;
  at_ = later.at_;
  return true;
}

bool ObjectCheck::end() {
  add(text_.size());
  return !invalid_ && state_ == row(kEnd) && at_ == text_.size();
}

void Arrival::add(std::size_t have) {
  {
    std::lock_guard guard(mu_);
    have_ = have;
  }
  cv_.notify_one();
}

void Arrival::end() {
  {
    std::lock_guard guard(mu_);
    ended_ = true;
  }
  cv_.notify_one();
}

std::size_t Arrival::wait(std::size_t have) {
  std::unique_lock guard(mu_);
  cv_.wait(guard, [&] { return have_ > have || ended_; });
  return have_;
}

bool checkObject(std::string_view text, std::vector<Member>* outline, Arrival* arrival) {
  ObjectCheck check(text, outline);
  if (!arrival) return check.end();
  std::size_t have = 0;
  for (;;) {
    std::size_t now = arrival->wait(have);
    if (now == have) break;  // ended
    have = now;
    if (!check.add(have)) return false;
  }
  return have == text.size() && check.end();
}

}  // namespace qs::json_text
