// On-disk layout of the preferences database: page headers, meta pages, elements,
// freelist pages, and the sizing rules shared by the reader and the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "error.h"

namespace qs::prefsdb {

using pgid = std::uint64_t;

inline constexpr std::uint16_t kBranchPage = 0x01;
inline constexpr std::uint16_t kLeafPage = 0x02;
inline constexpr std::uint16_t kMetaPage = 0x04;
inline constexpr std::uint16_t kFreelistPage = 0x10;

inline constexpr std::uint32_t kBucketElement = 0x01;  // leaf element flag: value is a bucket

inline constexpr std::uint32_t kMagic = 0xED0CDAED;
inline constexpr std::uint32_t kVersion = 2;
inline constexpr pgid kNoFreelist = ~pgid{0};

inline constexpr std::size_t kPageHeaderSize = 16;
inline constexpr std::size_t kElementSize = 16;
inline constexpr std::size_t kBucketHeaderSize = 16;
inline constexpr std::size_t kMetaEnd = 80;  // header + meta record

inline constexpr std::size_t kMaxKeySize = 32768;
inline constexpr std::uint64_t kMaxValueSize = 2147483646;
inline constexpr std::size_t kMaxElements = 65534;
inline constexpr std::uint16_t kLongFreelist = 0xFFFF;

// Page sizes this store reads and writes: powers of two in this range (the page-size
// probe looks no further than 16 MiB).
inline constexpr std::uint32_t kMinPageSize = 1024;
inline constexpr std::uint32_t kMaxPageSize = 1u << 24;
inline constexpr std::uint64_t kMaxMappedSize = (std::uint64_t{1} << 48) - 1;

inline std::uint16_t get16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t get32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t get64(const unsigned char* p) { return get32(p) | std::uint64_t(get32(p + 4)) << 32; }
inline void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// 64-bit FNV-1a.
std::uint64_t fnv1a(const unsigned char* data, std::size_t n);

struct PageHeader {
  pgid id = 0;
  std::uint16_t flags = 0;
  std::uint16_t count = 0;
  std::uint32_t overflow = 0;
};
PageHeader readPageHeader(const unsigned char* p);
void writePageHeader(unsigned char* p, const PageHeader& h);

struct Meta {
  std::uint32_t pageSize = 0;
  std::uint32_t flags = 0;
  pgid root = 0;
  std::uint64_t sequence = 0;
  pgid freelist = kNoFreelist;
  pgid highWater = 0;
  std::uint64_t txid = 0;
};

enum class MetaCheck { ok, badMagic, badVersion, badChecksum };

// Judges the meta record of the page at `page` (at least kMetaEnd bytes): magic, then
// version, then checksum. Fills `out` when ok.
MetaCheck decodeMeta(const unsigned char* page, Meta& out);
// Writes a whole meta page (header with id `pageId`, record, checksum) into `page`,
// which must hold P zero bytes.
void encodeMeta(const Meta& m, pgid pageId, unsigned char* page);

bool validPageSize(std::uint64_t p);

// The size the file is mapped at (and extended to) for a file of `size` bytes; an
// error above the largest supported size.
Result<std::uint64_t> mappedSize(std::uint64_t size, std::uint32_t pageSize);

// Pages a freelist of n ids occupies.
std::uint64_t freelistPageCount(std::uint64_t n, std::uint32_t pageSize);
// The freelist page image (header with `id` and the overflow implied by `pages`).
void encodeFreelist(const std::vector<pgid>& ids, pgid id, std::uint64_t pages, std::uint32_t pageSize,
                    unsigned char* out);

// The four pages of a new file.
std::vector<unsigned char> initialPages(std::uint32_t pageSize);

}  // namespace qs::prefsdb
