// Undoes the content codings of an upstream answer (gzip, as the client announces, and
// deflate) while the body is read, with a bounded buffer per coding: whatever the ratio of
// a compressed body, one exchange holds at most kDecodeBuffer decoded bytes per coding at
// once, so a small answer that inflates to gigabytes costs no more memory than any other.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace qs {

constexpr std::size_t kDecodeBuffer = 16 * 1024;

class ContentDecoder {
 public:
  // `codings`: the answer's Content-Encoding values, in the order they were applied.
  // Unknown codings are an error; "identity" and empty entries are skipped.
  static Result<std::unique_ptr<ContentDecoder>> make(const std::vector<std::string>& codings);
  ~ContentDecoder();

  // True when no coding is to be undone.
  bool passthrough() const { return layers_.empty(); }

  // Raw input: the decoder takes it only once it has used everything given before.
  bool wantsInput() const { return inPos_ == in_.size(); }
  void feed(std::string_view raw);
  // Decodes into `out`: the bytes made (0: it needs more input, or the body is over).
  Result<std::size_t> pull(char* out, std::size_t n);
  // At the end of the raw body: an error when a coding was cut short.
  Error finish() const;

 private:
  struct Layer;
  ContentDecoder() = default;
  Result<std::size_t> pullFrom(std::size_t layer, char* out, std::size_t n);

  std::vector<std::unique_ptr<Layer>> layers_;  // layers_[0] reads the raw input
  std::string in_;
  std::size_t inPos_ = 0;
};

}  // namespace qs
