// The record that a slot file holds: a header line of 64 bytes (a sequence number, the
// copy's size and a checksum of both and the copy), then the copy. A slot has two such
// files written in turn in place, so a write that a crash cuts short only ever spoils the
// older record; a reader takes the newest record whose checksum holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qs::recovery_record {

inline constexpr std::size_t kHeaderBytes = 64;

std::string header(std::uint64_t sequence, std::string_view copy);
// The same for a copy of `size` bytes whose checksum is `sum` (a Checksum's value).
std::string header(std::uint64_t sequence, std::size_t size, std::uint64_t sum);

// The checksum of a record's header, taken over the copy piece by piece as it arrives:
// any split of the same bytes gives the same value.
class Checksum {
 public:
  Checksum(std::uint64_t sequence, std::size_t size);
  void add(std::string_view bytes);
  std::uint64_t value() const;

 private:
  void block(const char* p);
  std::uint64_t lane_[4];
  char tail_[32] = {};
  std::size_t held_ = 0;
};

struct Record {
  std::uint64_t sequence;
  std::string_view copy;  // a view into the file's bytes
};

// The record in a file's bytes, or nothing when it is torn, damaged or not a record.
std::optional<Record> read(std::string_view file);

}  // namespace qs::recovery_record
