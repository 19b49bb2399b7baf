#include "json-check.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace qs::json_text {
namespace {

// Byte classes for the hot loops: string bytes that need no look (printable ASCII but the
// quotation mark and the backslash), and the white space between tokens.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[std::size_t(c)] = c != '"' && c != '\\';
  return t;
}();
constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> t{};
  for (char c : {' ', '\t', '\n', '\r'}) t[std::size_t(c)] = true;
  return t;
}();
constexpr std::array<bool, 256> kDigit = [] {
  std::array<bool, 256> t{};
  for (char c = '0'; c <= '9'; ++c) t[std::size_t(c)] = true;
  return t;
}();

class Checker {
 public:
  Checker(std::string_view text, std::vector<Member>* outline, Arrival* arrival)
      : s_(text), n_(arrival ? 0 : text.size()), outline_(outline), arrival_(arrival) {}

  bool valid() {
    ws();
    if (peek() != '{') return false;
    struct Open {
      char kind;
      bool noted;   // an object whose members are noted
      int parent;   // the noted member whose value this object is (-1: the text's object)
      int pending;  // the noted member whose value is being read
      std::size_t valueStart;
    };
    std::vector<Open> open;
    auto noteName = [&](std::size_t nameStart) {
      Open& o = open.back();
      if (!o.noted) return;
      o.pending = int(outline_->size());
      o.valueStart = i_;
      outline_->push_back({s_.substr(nameStart + 1, nameEnd_ - nameStart - 2), {}, o.parent});
    };
    for (;;) {
      // At the start of a value.
      int c = peek();
      if (c == '{' || c == '[') {
        ++i_;
        ws();
        if (peek() == (c == '{' ? '}' : ']')) {
          ++i_;
        } else {
          bool noted = false;
          int parent = -1;
          if (outline_ && c == '{') {
            if (open.empty()) {
              noted = true;
            } else if (open.size() == 1 && open.back().pending >= 0) {
              noted = true;
              parent = open.back().pending;
            }
          }
          open.push_back({char(c), noted, parent, -1, 0});
          if (c == '{') {
            std::size_t nameStart = i_;
            if (!memberName()) return false;
            noteName(nameStart);
          }
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close what ends here, then the next element.
      for (;;) {
        if (!open.empty() && open.back().pending >= 0) {
          Open& o = open.back();
          (*outline_)[std::size_t(o.pending)].value = s_.substr(o.valueStart, i_ - o.valueStart);
          o.pending = -1;
        }
        ws();
        if (open.empty()) return peek() < 0;
        if (peek() == (open.back().kind == '{' ? '}' : ']')) {
          ++i_;
          open.pop_back();
          continue;
        }
        if (peek() != ',') return false;
        ++i_;
        ws();
        if (open.back().kind == '{') {
          std::size_t nameStart = i_;
          if (!memberName()) return false;
          noteName(nameStart);
        }
        break;
      }
    }
  }

 private:
  // Whether byte k is there, waiting for it while the text arrives.
  bool has(std::size_t k) { return k < n_ || more(k); }
  bool more(std::size_t k) {
    while (k >= n_) {
      if (!arrival_) return false;
      std::size_t have = std::min(arrival_->wait(n_), s_.size());
      if (have == n_) return false;
      n_ = have;
    }
    return true;
  }
  int peek() { return has(i_) ? p_[i_] : -1; }
  int at(std::size_t k) { return has(k) ? p_[k] : -1; }
  // Skips the bytes of class `t`.
  void skip(const std::array<bool, 256>& t) {
    do
      while (i_ < n_ && t[p_[i_]]) ++i_;
    while (i_ == n_ && more(i_));
  }
  void ws() { skip(kSpace); }
  // A member name and its colon, leaving the position at the value.
  bool memberName() {
    if (!string()) return false;
    nameEnd_ = i_;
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
    for (char c : w) {
      if (peek() != static_cast<unsigned char>(c)) return false;
      ++i_;
    }
    return true;
  }
  bool digits() {
    std::size_t from = i_;
    skip(kDigit);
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
      while (i_ < n_ && kPlain[p_[i_]]) ++i_;
      int c = peek();
      if (c >= 0 && kPlain[std::size_t(c)]) continue;  // more of the text arrived
      if (c < 0x20) return false;                      // the end of the text, or a control character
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
      if (!utf8()) return false;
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
  const unsigned char* p_ = reinterpret_cast<const unsigned char*>(s_.data());
  std::size_t n_;
  std::size_t i_ = 0;
  std::size_t nameEnd_ = 0;
  std::vector<Member>* outline_;
  Arrival* arrival_;
};

}  // namespace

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
  if (outline) outline->clear();
  return Checker(text, outline, arrival).valid();
}

}  // namespace qs::json_text
