// Checks JSON text in one pass, and notes where the members of its outer objects are, so
// that a caller reads a document's shape without walking it again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qs::json_text {

struct Member {
  std::string_view name;   // between the quotation marks, as written
  std::string_view value;  // the value's text
  int parent;              // the index of the member whose object holds it; -1: the text's object
};

// Whether `text` is a JSON text (RFC 8259, UTF-8) whose value is an object. Syntax only:
// numbers of any size and escaped lone surrogates are valid JSON, which a parser into
// values may refuse. No recursion, so nesting depth costs nothing but a byte each. With
// `outline`, a valid text leaves there, in order, the members of its object and of the
// objects that are their values (not those of deeper objects).
//
// With `arrival`, the text is checked while it arrives: only its first bytes are there at
// first, and the check waits for more (see Arrival); `text` is where all of it will be.
class Arrival;
bool checkObject(std::string_view text, std::vector<Member>* outline = nullptr, Arrival* arrival = nullptr);

// The same check, told by the caller how much of the text is in place as it arrives.
class ObjectCheck {
 public:
  // `text` is where all of the text will be; `outline` as for checkObject.
  explicit ObjectCheck(std::string_view text, std::vector<Member>* outline = nullptr);
  // The first `have` bytes are in place; false once the text cannot be valid.
  bool add(std::size_t have);
  // All of it is in place: whether it is valid.
  bool end();

  // For a second thread: the check of the text from `from` on, guessing that `from` is just
  // after the '{' of an object that is an element of an array nested deeper than the
  // outline goes. It ends at the end of that array. No outline.
  static ObjectCheck inArrayElement(std::string_view text, std::size_t from);
  // Where the text after this check's bytes would be such a guess's start: just after
  // "},{" from `from` on, within `have`; the text's size when there is none.
  static std::size_t elementStart(std::string_view text, std::size_t from, std::size_t have);
  // Takes on where `later` (an inArrayElement check) got, once this check has reached its
  // start: true when this check's state there is the one `later` guessed. Otherwise
  // nothing changes, and this check goes on from there itself.
  bool adopt(const ObjectCheck& later);

 private:
  void endValue(std::size_t at);
  // What the outline needs of the two outer levels of open objects and arrays.
  struct Open {
    bool noted = false;          // an object whose members are noted
    int parent = -1;             // the noted member whose value this object is (-1: the text's object)
    int pending = -1;            // the noted member whose value is being read
    std::size_t valueStart = 0;  // where that value begins (before white space)
  };
  std::string_view text_;
  std::vector<Member>* outline_;
  std::string kinds_;  // '{' or '[' for each object or array open, the outermost first
  Open noted_[2];
  std::size_t from_ = 0;   // where the check began
  std::size_t floor_ = 0;  // how many of the open objects and arrays it may not close
  bool stopped_ = false;   // it reached the end of an array it began in
  std::size_t at_ = 0;     // the bytes before it are checked
  std::size_t nameStart_ = 0;
  std::uint16_t state_ = 0;  // the state's row in the automaton's table
  bool invalid_ = false;
};

// How much of a text is in place, told by the thread that fills it to the one that checks it.
class Arrival {
 public:
  void add(std::size_t have);  // the first `have` bytes are in place
  void end();                  // no more will come
  // Waits until more than `have` bytes are in place or no more will come; how many are.
  std::size_t wait(std::size_t have);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t have_ = 0;
  bool ended_ = false;
};

}  // namespace qs::json_text
