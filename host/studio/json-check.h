// Checks JSON text in one pass, and notes where the members of its outer objects are, so
// that a caller reads a document's shape without walking it again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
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
