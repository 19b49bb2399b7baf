// The record that a slot file holds: a header line of 64 bytes (a sequence number, the
// copy's size and a checksum of both and the copy), then the copy. A slot has two such
// files written in turn in place, so a write that a crash cuts short only ever spoils the
// older record; a reader takes the newest record whose checksum holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qs::recovery_record {

inline constexpr std::size_t kHeaderBytes = 64;

std::string header(std::uint64_t sequence, std::string_view copy);

struct Record {
  std::uint64_t sequence;
  std::string_view copy;  // a view into the file's bytes
};

// The record in a file's bytes, or nothing when it is torn, damaged or not a record.
std::optional<Record> read(std::string_view file);

}  // namespace qs::recovery_record
