#include "recovery-record.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace qs::recovery_record {
namespace {

constexpr std::string_view kMagic = "quarro-recovery 1 ";
constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull, kP2 = 0xC2B2AE3D27D4EB4Full;

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Eight bytes as a little-endian number.
std::uint64_t word(const char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  } else {
    unsigned char b[8];
    std::memcpy(b, p, 8);
    std::uint64_t w = 0;
    for (int k = 7; k >= 0; --k) w = (w << 8) | b[k];
    return w;
  }
}

std::uint64_t mix(std::uint64_t h, std::uint64_t w) { return rotl(h ^ (w * kP2), 31) * kP1; }

}  // namespace

// Four lanes of multiply and rotate over 8-byte words: fast enough to run over every
// copy, and any change of the bytes, the size or the sequence changes it. It finds torn
// and partly overwritten records, not deliberate changes.
Checksum::Checksum(std::uint64_t sequence, std::size_t size)
    : lane_{sequence ^ kP1, std::uint64_t(size) ^ kP2, kP1 * 3, kP2 * 5} {}

void Checksum::add(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size(), i = 0;
  if (held_ > 0) {
    std::size_t take = std::min(n, sizeof tail_ - held_);
    std::memcpy(tail_ + held_, p, take);
    held_ += take;
    i = take;
    if (held_ < sizeof tail_) return;
    block(tail_);
    held_ = 0;
  }
  // The lanes in locals, so that they stay in registers.
  std::uint64_t a = lane_[0], b = lane_[1], c = lane_[2], d = lane_[3];
  for (; i + 32 <= n; i += 32) {
    a = mix(a, word(p + i));
    b = mix(b, word(p + i + 8));
    c = mix(c, word(p + i + 16));
    d = mix(d, word(p + i + 24));
  }
  lane_[0] = a, lane_[1] = b, lane_[2] = c, lane_[3] = d;
  std::memcpy(tail_, p + i, n - i);
  held_ = n - i;
}

void Checksum::block(const char* p) {
  for (int k = 0; k < 4; ++k) lane_[k] = mix(lane_[k], word(p + 8 * k));
}

std::uint64_t Checksum::value() const {
  // The last, partial block is padded with zeros; it is mixed in even when empty.
  char last[32] = {};
  std::memcpy(last, tail_, held_);
  std::uint64_t lane[4];
  for (int k = 0; k < 4; ++k) lane[k] = mix(lane_[k], word(last + 8 * k));
  std::uint64_t h = 0;
  for (int k = 0; k < 4; ++k) h = mix(h ^ rotl(lane[k], 7 * k + 1), lane[k]);
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  return h;
}

namespace {

std::uint64_t checksum(std::uint64_t sequence, std::string_view bytes) {
  Checksum sum(sequence, bytes.size());
  sum.add(bytes);
  return sum.value();
}

std::optional<std::uint64_t> hexField(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = (v << 4) | std::uint64_t(d);
  }
  return v;
}

}  // namespace

std::string header(std::uint64_t sequence, std::string_view copy) {
  return header(sequence, copy.size(), checksum(sequence, copy));
}

std::string header(std::uint64_t sequence, std::size_t size, std::uint64_t sum) {
  char line[kHeaderBytes + 1];
  std::snprintf(line, sizeof line, "%s%016llx %08llx %016llx", kMagic.data(), (unsigned long long)sequence,
                (unsigned long long)size, (unsigned long long)sum);
  std::string out(line);
  out.resize(kHeaderBytes - 1, ' ');
  out += '\n';
  return out;
}

std::optional<Record> read(std::string_view file) {
  if (file.size() < kHeaderBytes || !file.starts_with(kMagic) || file[kHeaderBytes - 1] != '\n') return std::nullopt;
  std::string_view h = file.substr(kMagic.size());
  if (h[16] != ' ' || h[25] != ' ') return std::nullopt;
  auto sequence = hexField(h.substr(0, 16)), size = hexField(h.substr(17, 8)), sum = hexField(h.substr(26, 16));
  if (!sequence || !size || !sum || *size > file.size() - kHeaderBytes) return std::nullopt;
  std::string_view copy = file.substr(kHeaderBytes, std::size_t(*size));
  if (checksum(*sequence, copy) != *sum) return std::nullopt;
  return Record{*sequence, copy};
}

}  // namespace qs::recovery_record
