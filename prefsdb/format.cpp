/*
 * Encodes and checks the fixed parts of the database file: page headers, metas and freelists, plus
 * the sizes derived from them. Numbers go through the little-endian helpers byte by byte, so
 * neither host byte order nor alignment matters. Encoders fill buffers supplied by the caller, and
 * decodeMeta and soundMeta split the judgement of a meta into intact bytes and plausible values.
 */
#include "format.h"

#include <algorithm>
#include <cassert>

namespace qs::prefsdb {

std::uint64_t fnv1a(const unsigned char* data, std::size_t n) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  return h;
}

PageHeader readPageHeader(const unsigned char* p) {
  return PageHeader{get64(p + kPageIdAt), get16(p + kPageFlagsAt), get16(p + kPageCountAt), get32(p + kPageOverflowAt)};
}

void writePageHeader(unsigned char* p, const PageHeader& h) {
  assert(h.flags == kBranchPage || h.flags == kLeafPage || h.flags == kMetaPage || h.flags == kFreelistPage);
  assert(h.flags != kMetaPage || (h.id < 2 && h.count == 0 && h.overflow == 0));
  assert(h.flags == kMetaPage || h.flags == kLeafPage || h.id >= 2);  // an inline leaf has id 0
  put64(p + kPageIdAt, h.id);
  put16(p + kPageFlagsAt, h.flags);
  put16(p + kPageCountAt, h.count);
  put32(p + kPageOverflowAt, h.overflow);
}

MetaCheck decodeMeta(const unsigned char* page, Meta& out) {
  const unsigned char* m = page + kPageHeaderSize;
  if (get32(m + kMetaMagicAt) != kMagic) return MetaCheck::badMagic;
  if (get32(m + kMetaVersionAt) != kVersion) return MetaCheck::badVersion;
  // The hash covers the 56 record bytes before the checksum field. The output is filled only after
  // this test, so a refused meta leaves it unchanged.
  if (get64(m + kMetaChecksumAt) != fnv1a(m, kMetaChecksumAt)) return MetaCheck::badChecksum;
  out.pageSize = get32(m + kMetaPageSizeAt);
  out.flags = get32(m + kMetaFlagsAt);
  out.root = get64(m + kMetaRootAt);
  out.sequence = get64(m + kMetaSequenceAt);
  out.freelist = get64(m + kMetaFreelistAt);
  out.highWater = get64(m + kMetaHighWaterAt);
  out.txid = get64(m + kMetaTxidAt);
  return MetaCheck::ok;
}

void encodeMeta(const Meta& meta, pgid pageId, unsigned char* page) {
  writePageHeader(page, PageHeader{pageId, kMetaPage, 0, 0});
  unsigned char* m = page + kPageHeaderSize;
  put32(m + kMetaMagicAt, kMagic);
  put32(m + kMetaVersionAt, kVersion);
  put32(m + kMetaPageSizeAt, meta.pageSize);
  put32(m + kMetaFlagsAt, meta.flags);
  put64(m + kMetaRootAt, meta.root);
  put64(m + kMetaSequenceAt, meta.sequence);
  put64(m + kMetaFreelistAt, meta.freelist);
  put64(m + kMetaHighWaterAt, meta.highWater);
  put64(m + kMetaTxidAt, meta.txid);
  // Must come last, since it hashes the fields written above.
  put64(m + kMetaChecksumAt, fnv1a(m, kMetaChecksumAt));
}

// Ties the meta to its page by parity, so transaction 7 belongs on page 1. Root and freelist must
// lie past the two metas and below the high-water page.
bool soundMeta(const Meta& meta, pgid pageId) {
  return pageId == meta.txid % 2 && validPageSize(meta.pageSize) && meta.root >= 2 && meta.root < meta.highWater &&
         (meta.freelist == kNoFreelist || (meta.freelist >= 2 && meta.freelist < meta.highWater));
}

// A power of two shares no bit with its predecessor; 1536 & 1535 leaves 1024, so 1536 is refused.
bool validPageSize(std::uint64_t p) { return p >= kMinPageSize && p <= kMaxPageSize && (p & (p - 1)) == 0; }

Result<std::uint64_t> mappedSize(std::uint64_t size, std::uint32_t pageSize) {
  // Up to 1 GiB the size is the next power of two, at least 32 KiB: 40000 bytes give 65536.
  for (int i = 15; i <= 30; ++i)
    if (size <= (std::uint64_t{1} << i)) return std::uint64_t{1} << i;
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  if (size > kMaxMappedSize) return Error::make(ErrorKind::tooLarge, "database file too large");
  // Beyond that, whole GiB steps: 1 GiB plus one byte gives 2 GiB. The limit is tested before
  // this, so the addition cannot overflow, and again afterwards because rounding up can pass it.
  std::uint64_t s = (size + gib - 1) / gib * gib;
  s = (s + pageSize - 1) / pageSize * pageSize;
  if (s > kMaxMappedSize) return Error::make(ErrorKind::tooLarge, "database file too large");
  return s;
}

std::uint64_t freelistPageCount(std::uint64_t n, std::uint32_t pageSize) {
  std::uint64_t e = n >= kLongFreelist ? 1 : 0;
  // Adding one instead of rounding up can leave a spare page: with 4096-byte pages 509 ids take
  // one page, while 510 fill exactly 4096 bytes and still get two.
  return (kPageHeaderSize + 8 * (n + e)) / pageSize + 1;
}

void encodeFreelist(const std::vector<pgid>& ids, pgid id, std::uint64_t pages, std::uint32_t pageSize,
                    unsigned char* out) {
  (void)pageSize;
  assert(pages >= freelistPageCount(ids.size(), pageSize));  // room for every id
  assert(std::is_sorted(ids.begin(), ids.end()));
  assert(std::all_of(ids.begin(), ids.end(), [](pgid v) { return v >= 2; }));
  // 0xFFFF in the count field is the marker, so a list of exactly 65535 ids already needs the long
  // form.
  bool isLong = ids.size() >= kLongFreelist;
  writePageHeader(
      out, PageHeader{id, kFreelistPage, isLong ? kLongFreelist : std::uint16_t(ids.size()), std::uint32_t(pages - 1)});
  unsigned char* p = out + kPageHeaderSize;
  if (isLong) {
    put64(p, ids.size());
    p += 8;
  }
  for (pgid v : ids) {
    put64(p, v);
    p += 8;
  }
}

std::vector<unsigned char> initialPages(std::uint32_t pageSize) {
  std::vector<unsigned char> buf(std::size_t{4} * pageSize, 0);
  Meta m;
  m.pageSize = pageSize;
  m.root = 3;
  m.freelist = 2;
  m.highWater = 4;
  // Transaction ids 0 and 1 match their pages' parity, and page 1 starts as the current meta. Both
  // point to the same empty freelist and empty leaf root.
  for (pgid i = 0; i < 2; ++i) {
    m.txid = i;
    encodeMeta(m, i, buf.data() + i * pageSize);
  }
  writePageHeader(buf.data() + 2 * pageSize, PageHeader{2, kFreelistPage, 0, 0});
  writePageHeader(buf.data() + 3 * pageSize, PageHeader{3, kLeafPage, 0, 0});
  return buf;
}

}  // namespace qs::prefsdb
