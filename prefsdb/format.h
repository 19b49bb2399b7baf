// On-disk layout of the preferences database: page headers, meta pages, elements,
// freelist pages, and the sizing rules shared by the reader and the writer.
//
// The file is an array of pages of P bytes (a power of two, 1024 to 16 MiB); page n
// starts at n × P. Pages 0 and 1 are the two metas; every other page belongs to the tree
// or the freelist. All numbers are little-endian.
//
// Two metas: a commit writes its meta to page (transaction id mod 2), so the meta of the
// previous commit survives a torn write; the current meta is the valid one with the
// higher transaction id (page 0 when both ids are equal).
//
//   structure              offset  size  field
//   page header (every       0      8    page id (its own number)
//   page, 16 bytes)          8      2    flags: branch 0x01, leaf 0x02, meta 0x04, freelist 0x10
//                           10      2    count: elements; freelist ids or 0xFFFF; meta 0
//                           12      4    overflow: further contiguous pages of this page
//   meta record (page       16      4    magic 0xED0CDAED
//   offsets, 64 bytes)      20      4    version 2
//                           24      4    page size P
//                           28      4    flags (0)
//                           32      8    root page of the top-level bucket tree
//                           40      8    sequence of the top-level bucket (0)
//                           48      8    freelist page, or 0xFFFFFFFFFFFFFFFF for none
//                           56      8    high-water page: every used page id is below it
//                           64      8    transaction id
//                           72      8    FNV-1a 64 of page bytes 16..71
//   leaf element (16         0      4    flags: 0x01 when the value is a nested bucket
//   bytes, from page         4      4    position: from this element to its key
//   offset 16 on)            8      4    key size
//                           12      4    value size (the value follows the key)
//   branch element (16       0      4    position: from this element to its key
//   bytes)                   4      4    key size
//                            8      8    child page id
//   bucket header (the       0      8    root page id; 0 for an inline bucket, whose leaf
//   value's first 16)                    page image follows the header
//                            8      8    sequence (0)
//   freelist page           16      8×n  page ids, ascending; when count is 0xFFFF the
//                                        real number is at 16 and the ids start at 24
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

// Page header fields.
inline constexpr std::size_t kPageIdAt = 0;
inline constexpr std::size_t kPageFlagsAt = 8;
inline constexpr std::size_t kPageCountAt = 10;
inline constexpr std::size_t kPageOverflowAt = 12;
inline constexpr std::size_t kPageHeaderSize = 16;

// Meta record fields, from the record's start (page offset kPageHeaderSize).
inline constexpr std::size_t kMetaMagicAt = 0;
inline constexpr std::size_t kMetaVersionAt = 4;
inline constexpr std::size_t kMetaPageSizeAt = 8;
inline constexpr std::size_t kMetaFlagsAt = 12;
inline constexpr std::size_t kMetaRootAt = 16;
inline constexpr std::size_t kMetaSequenceAt = 24;
inline constexpr std::size_t kMetaFreelistAt = 32;
inline constexpr std::size_t kMetaHighWaterAt = 40;
inline constexpr std::size_t kMetaTxidAt = 48;
inline constexpr std::size_t kMetaChecksumAt = 56;  // covers the record's bytes before it

// Leaf element fields.
inline constexpr std::size_t kLeafFlagsAt = 0;
inline constexpr std::size_t kLeafPosAt = 4;
inline constexpr std::size_t kLeafKeySizeAt = 8;
inline constexpr std::size_t kLeafValueSizeAt = 12;
// Branch element fields.
inline constexpr std::size_t kBranchPosAt = 0;
inline constexpr std::size_t kBranchKeySizeAt = 4;
inline constexpr std::size_t kBranchChildAt = 8;
// Bucket header fields.
inline constexpr std::size_t kBucketRootAt = 0;
inline constexpr std::size_t kBucketSequenceAt = 8;

inline constexpr std::size_t kElementSize = 16;
inline constexpr std::size_t kBucketHeaderSize = 16;
inline constexpr std::size_t kMetaEnd = 80;  // header + meta record
static_assert(kMetaEnd == kPageHeaderSize + kMetaChecksumAt + 8);
static_assert(kLeafValueSizeAt + 4 == kElementSize && kBranchChildAt + 8 == kElementSize);
static_assert(kBucketSequenceAt + 8 == kBucketHeaderSize);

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

// What a reader requires of a meta written to page `pageId` before it trusts the tree
// behind it; the writer asserts it before every commit.
bool soundMeta(const Meta& meta, pgid pageId);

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
