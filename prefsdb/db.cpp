/*
 * Keeps nested buckets of sorted keys in one file of copy-on-write tree pages. A transaction
 * starts from the current meta; reads walk checked pages, and writes turn the pages on their path
 * into nodes in memory. Commit puts the changed nodes and a new freelist on free or newly added
 * pages, syncs them, and then writes a meta that names them. One mutex in DB::Impl is held for the
 * whole of a view or update, which is why the pages a commit replaces can be reused by the next
 * one.
 */
#include "db.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "format.h"

namespace qs::prefsdb {
namespace {

// Deeper than any tree a file of at most 2^48 bytes can hold; stops cycles on a path.
constexpr int kMaxDepth = 64;

Error damaged(const std::string& what) { return Error::make(ErrorKind::damaged, "database file damaged: " + what); }

// Rounds up: 4097 bytes in pages of 4096 give (4097 + 4095) / 4096 = 2.
std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// A leaf or branch page (or an inline bucket's page image) whose elements were checked
// to lie inside it.
struct PageView {
  // Borrowed bytes. A stored page's view points into TxState::pages and an inline one into the
  // value that holds the image, so a view must not outlive its transaction.
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  PageHeader h;

  bool leaf() const { return h.flags == kLeafPage; }
  const unsigned char* elem(std::size_t i) const { return data + kPageHeaderSize + i * kElementSize; }
  std::uint32_t flags(std::size_t i) const { return leaf() ? get32(elem(i) + kLeafFlagsAt) : 0; }
  std::string_view key(std::size_t i) const {
    const unsigned char* e = elem(i);
    // The position counts from the element itself, not from the start of the page. Nothing is
    // checked here: the sizes are good only because checkElements has passed the page.
    std::uint32_t pos = leaf() ? get32(e + kLeafPosAt) : get32(e + kBranchPosAt);
    std::uint32_t ks = leaf() ? get32(e + kLeafKeySizeAt) : get32(e + kBranchKeySizeAt);
    return {reinterpret_cast<const char*>(e + pos), ks};
  }
  std::string_view value(std::size_t i) const {
    const unsigned char* e = elem(i);
    return {reinterpret_cast<const char*>(e + get32(e + kLeafPosAt) + get32(e + kLeafKeySizeAt)),
            get32(e + kLeafValueSizeAt)};
  }
  pgid child(std::size_t i) const { return get64(elem(i) + kBranchChildAt); }
};

Error checkElements(const PageView& p) {
  std::uint64_t n = p.h.count;
  if (kPageHeaderSize + n * kElementSize > p.size) return damaged("element count exceeds its page");
  // branchIndex answers 0 for no elements, so descending through an empty branch would read an
  // element that is not there. An empty leaf is fine.
  if (p.h.flags == kBranchPage && n == 0) return damaged("empty branch page");
  for (std::uint64_t i = 0; i < n; ++i) {
    const unsigned char* e = p.elem(i);
    std::uint64_t at = kPageHeaderSize + i * kElementSize;
    // Summed in 64 bits, so that large 32-bit positions and sizes from the file cannot wrap round
    // to an end that seems to lie inside the page.
    std::uint64_t end;
    if (p.leaf())
      end = at + get32(e + kLeafPosAt) + std::uint64_t(get32(e + kLeafKeySizeAt)) + get32(e + kLeafValueSizeAt);
    else
      end = at + get32(e + kBranchPosAt) + std::uint64_t(get32(e + kBranchKeySizeAt));
    // Must come before the comparison below, since key(i) reads the very bytes whose bounds are
    // tested here.
    if (end > p.size) return damaged("element outside its page");
    // Lookups bisect: keys out of order send them, and the writes after them, astray.
    if (i > 0 && !(p.key(std::size_t(i - 1)) < p.key(std::size_t(i)))) return damaged("keys out of order");
  }
  return {};
}

// The image of a leaf page stored inside an inline bucket's value.
Result<PageView> inlineView(std::string_view image) {
  if (image.size() < kPageHeaderSize) return damaged("inline bucket too short");
  PageView v;
  v.data = reinterpret_cast<const unsigned char*>(image.data());
  v.size = image.size();
  v.h = readPageHeader(v.data);
  // An inline image has no pages of its own for a branch to point to.
  if (v.h.flags != kLeafPage) return damaged("inline bucket is not a leaf");
  if (auto e = checkElements(v)) return e;
  return v;
}

// Branch rule: the first element whose key is not below `key`; when that key differs,
// or there is none, the element before it (element 0 when there is none before).
template <class KeyAt>
std::size_t branchIndex(std::size_t n, std::string_view key, KeyAt keyAt) {
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (keyAt(mid) < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  // With the keys b, f and m, "g" stops at m and steps back to f, "z" stops past the end and steps
  // back to m, and "a" stays at element 0. A key below the whole branch thus goes to the first
  // child.
  if (lo == n || keyAt(lo) != key) return lo > 0 ? lo - 1 : 0;
  return lo;
}

// The first index whose key is not below `key`, or n when there is none. It is also the place
// where inserting `key` keeps the order, which put and spillNode rely on.
template <class KeyAt>
std::size_t lowerBound(std::size_t n, std::string_view key, KeyAt keyAt) {
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (keyAt(mid) < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

Error checkKey(std::string_view key) {
  if (key.empty()) return Error::make("key required");
  if (key.size() > kMaxKeySize) return Error::make(ErrorKind::tooLarge, "key too large");
  return {};
}

// `a` must already be ascending, as freeIds is: allocate just erases from it. `b` is sorted here
// because pages are freed in the order the nodes are spilled.
std::vector<pgid> mergeSorted(const std::vector<pgid>& a, std::vector<pgid> b) {
  std::sort(b.begin(), b.end());
  std::vector<pgid> out;
  out.reserve(a.size() + b.size());
  std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

struct DB::Impl {
  std::unique_ptr<File> file;
  bool readOnly = false;
  std::uint32_t pageSize = 0;
  std::uint64_t fileSize = 0;  // the file's length
  std::uint64_t mapped = 0;    // the size the file is mapped at; reaches the file at the next commit
  Meta meta;                   // the current meta
  // The free page ids, loaded by the first write transaction.
  bool freelistLoaded = false;
  // Ascending, and in step with `meta`: a write transaction allocates from its own copy, and
  // commit replaces this list after the new meta is synced. A transaction that fails earlier
  // therefore loses no free page.
  std::vector<pgid> freeIds;
  // How many pages follow the first one of the stored freelist, so that the next commit can free
  // the whole run.
  std::uint32_t freelistOverflow = 0;
  // A commit whose writes failed leaves the file's state unknown to this handle.
  bool broken = false;
  std::mutex mu;  // one transaction at a time
};

// The key and value are views into a page buffer or the arena of the transaction; a node owns none
// of its bytes.
struct Inode {
  std::uint32_t flags = 0;
  std::string_view key;
  std::string_view value;  // leaf
  pgid child = 0;          // branch
};

struct Node {
  bool leaf = true;
  pgid id = 0;  // the page it was read from; 0 when it comes from nowhere on disk
  std::uint32_t overflow = 0;
  Node* parent = nullptr;
  std::vector<Inode> inodes;
  // Spilling goes down through these alone, so a subtree that was not materialized keeps its pages
  // and its parent's element for it stays true.
  std::vector<Node*> children;  // materialized children
  bool spilled = false;

  // The exact length of the image writeNode produces. spill and spillNode size their buffers by
  // it, so a change to the page layout must be made in both places.
  std::uint64_t size() const {
    std::uint64_t s = kPageHeaderSize;
    for (const auto& in : inodes) s += kElementSize + in.key.size() + (leaf ? in.value.size() : 0);
    return s;
  }
};

// A bucket's content is found in one of three places: `rootNode` when it is set, else the page
// `root` when that is not 0, else `inlinePage`. Once rootNode exists the other two are out of date
// until the bucket is spilled.
struct BucketState {
  TxState& tx;
  bool top = false;  // the top-level bucket tree, named by the meta
  pgid root = 0;
  std::uint64_t sequence = 0;
  std::string_view inlinePage;  // root == 0: the inline page image
  Node* rootNode = nullptr;     // set once the bucket is changed
  // Materialized nodes by the page they were read from. seek and leafFor look here before reading
  // a child page, which is how a transaction sees its own earlier puts.
  std::unordered_map<pgid, Node*> nodes;
  std::map<std::string, BucketState*, std::less<>> children;  // opened nested buckets
  std::string value;                                          // the bucket's value after spilling
  Bucket handle{this};

  explicit BucketState(TxState& t) : tx(t) {}

  struct Found {
    bool present = false;
    std::uint32_t flags = 0;
    std::string_view value;
  };
  Result<Found> seek(std::string_view key);
  Result<Node*> leafFor(std::string_view key);
  Result<Node*> nodeFromPage(pgid id, Node* parent);
  Error put(std::string_view key, std::string_view value, std::uint32_t flags);
  Result<Bucket*> bucket(std::string_view name);
  Result<Bucket*> createBucketIfNotExists(std::string_view name);
  bool inlinable() const;
  Error spill();
  Error spillNode(Node* n);
  std::vector<Node*> split(Node* n);
};

struct TxState {
  DB::Impl& db;
  bool writable;
  Meta meta;
  // Kept until the transaction ends, because nodes and the values handed to callers point into
  // these buffers.
  std::unordered_map<pgid, std::vector<unsigned char>> pages;
  // This and the two below are deques because adding at the end leaves the existing elements where
  // they are. In a vector, growth would move nodes, buckets and short strings away from the
  // pointers and views that refer to them.
  std::deque<std::string> arena;
  std::deque<Node> nodes;
  std::deque<BucketState> buckets;
  BucketState* root = nullptr;
  Tx handle{this};
  // Write transactions.
  std::vector<pgid> freeIds;  // reusable now
  std::vector<pgid> freed;    // freed by this transaction: still read through the current meta
  // The size the file is to have after this transaction; the handle's own `mapped` changes once
  // the commit has succeeded.
  std::uint64_t mapped = 0;
  std::vector<std::pair<pgid, std::vector<unsigned char>>> dirty;

  // The meta is copied, so allocate and commit can change the high-water page, root and freelist
  // without touching the handle before the end.
  TxState(DB::Impl& d, bool w) : db(d), writable(w), meta(d.meta), mapped(d.mapped) {
    root = &buckets.emplace_back(*this);
    root->top = true;
    root->root = meta.root;
  }

  std::uint32_t P() const { return db.pageSize; }
  // Copies the caller's bytes, which may then go away as soon as put returns.
  std::string_view keep(std::string_view s) { return arena.emplace_back(s); }
  Node* newNode(bool leaf, Node* parent) {
    Node& n = nodes.emplace_back();
    n.leaf = leaf;
    n.parent = parent;
    return &n;
  }

  Result<PageView> page(pgid id);
  // page() lets freelist pages through as well, and their ids must not be read as elements.
  Result<PageView> treePage(pgid id) {
    auto p = page(id);
    if (p.err) return p.err;
    if (p.value.h.flags != kLeafPage && p.value.h.flags != kBranchPage) return damaged("not a tree page");
    return p;
  }
  Result<std::vector<pgid>> readFreelist(pgid id, std::uint32_t& overflow);
  Result<std::vector<std::pair<pgid, std::uint64_t>>> reachable();
  Error beginWrite();
  Result<pgid> allocate(std::uint64_t k);
  // Lists a run page by page: id 5 with overflow 2 adds 5, 6 and 7. They go to `freed` rather than
  // freeIds, so allocate cannot hand them out in this transaction. The 64-bit counter lets the
  // loop end even at the largest overflow.
  void free(pgid id, std::uint32_t overflow) {
    for (std::uint64_t i = 0; i <= overflow; ++i) freed.push_back(id + i);
  }
  Error commit();
};

// ---- pages -------------------------------------------------------------------------

Result<PageView> TxState::page(pgid id) {
  // Reads a page once and serves it from `pages` afterwards. A read that fails a check before the
  // emplace leaves nothing behind there.
  auto it = pages.find(id);
  if (it == pages.end()) {
    // Bounds: tree and freelist pages lie between the metas and the high-water page,
    // which is inside the file (checked when the file was opened).
    if (id < 2 || id >= meta.highWater) return damaged("page id out of range");
    std::vector<unsigned char> buf(P());
    // The length of a run is known only from its header, so the first page is read alone and the
    // rest once the header has been checked.
    auto r = db.file->readAt(buf.data(), buf.size(), id * P());
    if (r.err) return r.err;
    if (r.value != buf.size()) return damaged("page beyond the end of the file");
    PageHeader h = readPageHeader(buf.data());
    // A page records its own id, so one that was written to another place, or not written at all,
    // is caught here.
    if (h.id != id) return damaged("page id mismatch");
    if (h.flags != kBranchPage && h.flags != kLeafPage && h.flags != kFreelistPage) return damaged("invalid page type");
    // Written as a subtraction so that a huge overflow cannot wrap; id is below highWater by now.
    // With id 10 and highWater 12, an overflow of 1 covers pages 10 and 11 and passes, while 2 is
    // refused.
    if (h.overflow >= meta.highWater - id) return damaged("page runs past the high-water page");
    if (h.overflow) {
      // Widened first: an overflow of 0xFFFFFFFF must not wrap to a zero-page read.
      std::size_t total = (std::size_t(h.overflow) + 1) * P();
      buf.resize(total);
      auto rest = db.file->readAt(buf.data() + P(), total - P(), (id + 1) * P());
      if (rest.err) return rest.err;
      if (rest.value != total - P()) return damaged("page beyond the end of the file");
    }
    it = pages.emplace(id, std::move(buf)).first;
  }
  PageView v;
  v.data = it->second.data();
  v.size = it->second.size();
  v.h = readPageHeader(v.data);
  // A freelist page holds plain ids, which readFreelist checks itself.
  if (v.h.flags != kFreelistPage)
    if (auto e = checkElements(v)) return e;
  return v;
}

Result<std::vector<pgid>> TxState::readFreelist(pgid id, std::uint32_t& overflow) {
  auto p = page(id);
  if (p.err) return p.err;
  const PageView& v = p.value;
  if (v.h.flags != kFreelistPage) return damaged("not a freelist page");
  std::uint64_t n = v.h.count;
  std::size_t at = kPageHeaderSize;
  // This count in the header is a marker: the true number then stands in the first 8 bytes after
  // the header, with the ids behind it.
  if (n == kLongFreelist) {
    if (v.size < at + 8) return damaged("freelist too short");
    n = get64(v.data + at);
    at += 8;
  }
  // Divides the space instead of multiplying n, which could wrap for a huge stored count. It also
  // bounds the vector allocated next.
  if (n > (v.size - at) / 8) return damaged("freelist exceeds its page");
  std::vector<pgid> ids(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    ids[i] = get64(v.data + at + 8 * i);
    if (ids[i] < 2 || ids[i] >= meta.highWater) return damaged("free page id out of range");
    // Strictly ascending, so no id occurs twice. allocate recognizes a run by the difference of
    // two ids and would be misled by any other order.
    if (i && ids[i] <= ids[i - 1]) return damaged("freelist out of order");
  }
  overflow = v.h.overflow;
  return ids;
}

// Every page the trees reach, as (first id, page count), each page visited once. Each
// page's keys must also lie within the range its parent's branch element gives it, so
// that a lookup finds every key where it is stored.
Result<std::vector<std::pair<pgid, std::uint64_t>>> TxState::reachable() {
  struct Range {
    std::optional<std::string_view> lo, hi;  // lo <= key < hi
  };
  std::vector<std::pair<pgid, std::uint64_t>> spans;
  std::unordered_set<pgid> seen;
  std::vector<std::pair<pgid, Range>> stack{{meta.root, Range{}}};
  std::vector<PageView> leaves;

  // A nested bucket with its own root starts a new tree, whose keys have nothing to do with the
  // range of the element that holds it. An inline one occupies no page, so it joins the leaves to
  // be searched for further buckets and adds no span.
  auto bucketValue = [&](std::string_view v) -> Error {
    if (v.size() < kBucketHeaderSize) return damaged("bucket value too short");
    pgid r = get64(reinterpret_cast<const unsigned char*>(v.data()) + kBucketRootAt);
    if (r != 0) {
      stack.emplace_back(r, Range{});
      return {};
    }
    auto iv = inlineView(v.substr(kBucketHeaderSize));
    if (iv.err) return iv.err;
    leaves.push_back(iv.value);
    return {};
  };

  while (!stack.empty() || !leaves.empty()) {
    if (!leaves.empty()) {
      PageView l = leaves.back();
      leaves.pop_back();
      for (std::size_t i = 0; i < l.h.count; ++i)
        if (l.flags(i) & kBucketElement)
          if (auto e = bucketValue(l.value(i))) return e;
      continue;
    }
    auto [id, range] = stack.back();
    stack.pop_back();
    // Catches a cycle as well as a page shared by two parents or two buckets. Either would let a
    // commit free a page that something else still uses.
    if (!seen.insert(id).second) return damaged("page reached twice");
    auto p = treePage(id);
    if (p.err) return p.err;
    const PageView& v = p.value;
    spans.emplace_back(id, std::uint64_t(v.h.overflow) + 1);
    const std::size_t n = v.h.count;
    // The first and last keys are enough, since checkElements has shown the ones between to be in
    // order.
    if (n && ((range.lo && v.key(0) < *range.lo) || (range.hi && !(v.key(n - 1) < *range.hi))))
      return damaged("keys outside the range of their branch element");
    if (v.leaf()) {
      leaves.push_back(v);
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      // With the keys b, f and m in a branch that itself covers a to z, the children get a to f, f
      // to m and m to z. The first takes the branch's own lower bound, not b, because branchIndex
      // also sends keys below b there.
      Range r{i == 0 ? range.lo : v.key(i), i + 1 < n ? v.key(i + 1) : range.hi};
      stack.emplace_back(v.child(i), r);
    }
  }
  return spans;
}

// ---- buckets: reading ----------------------------------------------------------------

Result<BucketState::Found> BucketState::seek(std::string_view key) {
  Node* n = rootNode;
  PageView pv;
  // An unchanged bucket is read straight from its page or inline image, without building nodes.
  if (!n) {
    auto p = root ? tx.treePage(root) : inlineView(inlinePage);
    if (p.err) return p.err;
    pv = p.value;
  }
  pgid path[kMaxDepth];
  int depth = 0;
  if (!n) path[depth++] = root;
  for (;;) {
    pgid child;
    if (n) {
      auto keyAt = [&](std::size_t i) { return n->inodes[i].key; };
      if (n->leaf) {
        std::size_t i = lowerBound(n->inodes.size(), key, keyAt);
        if (i < n->inodes.size() && n->inodes[i].key == key) return Found{true, n->inodes[i].flags, n->inodes[i].value};
        return Found{};
      }
      child = n->inodes[branchIndex(n->inodes.size(), key, keyAt)].child;
      // A child that is not in memory is read from its page below, and from then on the walk stays
      // on pages.
      if (auto it = nodes.find(child); it != nodes.end()) {
        n = it->second;
        continue;
      }
    } else {
      auto keyAt = [&](std::size_t i) { return pv.key(i); };
      if (pv.leaf()) {
        std::size_t i = lowerBound(pv.h.count, key, keyAt);
        if (i < pv.h.count && pv.key(i) == key) return Found{true, pv.flags(i), pv.value(i)};
        return Found{};
      }
      // There is no need to look in `nodes` here: leafFor materializes from the root down, so
      // nothing below a page that is not a node can be one.
      child = pv.child(branchIndex(pv.h.count, key, keyAt));
    }
    // A damaged file must end the walk with an error: the length is capped and no page may occur
    // twice on the path.
    if (depth == kMaxDepth) return damaged("tree too deep");
    if (std::find(path, path + depth, child) != path + depth) return damaged("cycle in the tree");
    path[depth++] = child;
    auto p = tx.treePage(child);
    if (p.err) return p.err;
    pv = p.value;
    n = nullptr;
  }
}

Result<Bucket*> BucketState::bucket(std::string_view name) {
  // Gives the same handle for the same name throughout the transaction, so changes made through
  // one are seen by all who ask later.
  if (auto it = children.find(name); it != children.end()) return &it->second->handle;
  auto f = seek(name);
  if (f.err) return f.err;
  // A missing bucket is a null pointer without an error; createBucketIfNotExists depends on
  // telling the two apart.
  if (!f.value.present) return static_cast<Bucket*>(nullptr);
  if (!(f.value.flags & kBucketElement)) return Error::make("incompatible value: not a bucket");
  std::string_view v = f.value.value;
  if (v.size() < kBucketHeaderSize) return damaged("bucket value too short");
  auto* b = &tx.buckets.emplace_back(tx);
  b->root = get64(reinterpret_cast<const unsigned char*>(v.data()) + kBucketRootAt);
  b->sequence = get64(reinterpret_cast<const unsigned char*>(v.data()) + kBucketSequenceAt);
  if (b->root == 0) {
    b->inlinePage = v.substr(kBucketHeaderSize);
    if (auto iv = inlineView(b->inlinePage); iv.err) return iv.err;
  }
  // Entered after the checks, so a damaged bucket is not remembered as open and asking again gives
  // the error again.
  children.emplace(std::string(name), b);
  return &b->handle;
}

// ---- buckets: writing ----------------------------------------------------------------

Result<Node*> BucketState::nodeFromPage(pgid id, Node* parent) {
  auto p = tx.treePage(id);
  if (p.err) return p.err;
  const PageView& v = p.value;
  Node* n = tx.newNode(v.leaf(), parent);
  n->id = id;
  n->overflow = v.h.overflow;
  n->inodes.resize(v.h.count);
  for (std::size_t i = 0; i < v.h.count; ++i) {
    Inode& in = n->inodes[i];
    // Keys and values stay where they are in the page buffer, so materializing a page copies none
    // of them.
    in.key = v.key(i);
    if (v.leaf()) {
      in.flags = v.flags(i);
      in.value = v.value(i);
    } else {
      in.child = v.child(i);
    }
  }
  nodes[id] = n;
  if (parent) parent->children.push_back(n);
  return n;
}

// Materializes the path from the root to the leaf where `key` belongs.
Result<Node*> BucketState::leafFor(std::string_view key) {
  if (!rootNode) {
    if (root) {
      auto r = nodeFromPage(root, nullptr);
      if (r.err) return r.err;
      rootNode = r.value;
    } else {
      auto iv = inlineView(inlinePage);
      if (iv.err) return iv.err;
      // Has no page id, as an inline bucket occupies no page; spilling it therefore frees nothing.
      Node* n = tx.newNode(true, nullptr);
      for (std::size_t i = 0; i < iv.value.h.count; ++i)
        n->inodes.push_back(Inode{iv.value.flags(i), iv.value.key(i), iv.value.value(i), 0});
      rootNode = n;
    }
  }
  Node* n = rootNode;
  for (int depth = 0; !n->leaf; ++depth) {
    if (depth == kMaxDepth) return damaged("tree too deep");
    pgid child = n->inodes[branchIndex(n->inodes.size(), key, [&](std::size_t i) { return n->inodes[i].key; })].child;
    if (auto it = nodes.find(child); it != nodes.end()) {
      n = it->second;
      continue;
    }
    // Going up through the parents is enough to find a cycle, since they are exactly the pages on
    // the way down to here.
    for (Node* a = n; a; a = a->parent)
      if (a->id == child) return damaged("cycle in the tree");
    auto r = nodeFromPage(child, n);
    if (r.err) return r.err;
    n = r.value;
  }
  return n;
}

Error BucketState::put(std::string_view key, std::string_view value, std::uint32_t flags) {
  if (!tx.writable) return Error::make("transaction not writable");
  if (auto e = checkKey(key)) return e;
  if (value.size() > kMaxValueSize) return Error::make(ErrorKind::tooLarge, "value too large");
  // A bucket created in this transaction is not in the tree until spill, so the lookup below would
  // miss it and the name could be taken by a plain value. spill itself passes kBucketElement and
  // gets by.
  if (!(flags & kBucketElement) && children.count(key)) return Error::make("incompatible value: a bucket");
  auto r = leafFor(key);
  if (r.err) return r.err;
  Node* n = r.value;
  std::size_t i = lowerBound(n->inodes.size(), key, [&](std::size_t j) { return n->inodes[j].key; });
  if (i < n->inodes.size() && n->inodes[i].key == key) {
    // An element keeps its kind: replacing a bucket with a plain value would drop its pages
    // without freeing them.
    if ((n->inodes[i].flags & kBucketElement) != (flags & kBucketElement))
      return Error::make(flags & kBucketElement ? "incompatible value: not a bucket" : "incompatible value: a bucket");
    n->inodes[i].flags = flags;
    n->inodes[i].value = tx.keep(value);
    return {};
  }
  n->inodes.insert(n->inodes.begin() + std::ptrdiff_t(i), Inode{flags, tx.keep(key), tx.keep(value), 0});
  return {};
}

Result<Bucket*> BucketState::createBucketIfNotExists(std::string_view name) {
  if (!tx.writable) return Error::make("transaction not writable");
  if (auto e = checkKey(name)) return e;
  auto existing = bucket(name);
  // Passes on an existing bucket or an error as it is; just the case of neither goes on to create
  // one.
  if (existing.err || existing.value) return existing;
  auto* b = &tx.buckets.emplace_back(tx);
  // The empty leaf makes the bucket count as changed, so spill stores it even when nothing is put
  // in it.
  b->rootNode = tx.newNode(true, nullptr);
  children.emplace(std::string(name), b);
  return &b->handle;
}

// ---- commit --------------------------------------------------------------------------

namespace {

// `out` must have room for n.size() bytes. The count is narrowed to 16 bits below, which is why
// both callers test kMaxElements first.
void writeNode(const Node& n, unsigned char* out, pgid id, std::uint32_t overflow) {
  for (std::size_t i = 1; i < n.inodes.size(); ++i)
    assert(n.inodes[i - 1].key < n.inodes[i].key && "a written page keeps its keys strictly ascending");
  writePageHeader(out, PageHeader{id, n.leaf ? kLeafPage : kBranchPage, std::uint16_t(n.inodes.size()), overflow});
  std::size_t data = kPageHeaderSize + n.inodes.size() * kElementSize;
  for (std::size_t i = 0; i < n.inodes.size(); ++i) {
    const Inode& in = n.inodes[i];
    std::size_t at = kPageHeaderSize + i * kElementSize;
    unsigned char* e = out + at;
    // Counted from the element, as PageView::key reads it. With two elements the first gets 2 *
    // kElementSize, since the data begins behind both; the second gets kElementSize plus the
    // length of the first one's data.
    auto pos = std::uint32_t(data - at);
    if (n.leaf) {
      put32(e + kLeafFlagsAt, in.flags);
      put32(e + kLeafPosAt, pos);
      put32(e + kLeafKeySizeAt, std::uint32_t(in.key.size()));
      put32(e + kLeafValueSizeAt, std::uint32_t(in.value.size()));
    } else {
      put32(e + kBranchPosAt, pos);
      put32(e + kBranchKeySizeAt, std::uint32_t(in.key.size()));
      put64(e + kBranchChildAt, in.child);
    }
    std::memcpy(out + data, in.key.data(), in.key.size());
    data += in.key.size();
    if (n.leaf) {
      // memcpy must not be given a null pointer even for zero bytes, and an empty view may hold
      // one.
      if (!in.value.empty()) std::memcpy(out + data, in.value.data(), in.value.size());
      data += in.value.size();
    }
  }
}

}  // namespace

// The top bucket has no parent value to live in: the meta names its root page. With 4096-byte
// pages, another bucket may take up to 1024 bytes inline, page header included.
bool BucketState::inlinable() const {
  // More elements than a page may count go the paged way, which refuses them.
  if (top || !rootNode || !rootNode->leaf || rootNode->inodes.size() > kMaxElements) return false;
  for (const auto& in : rootNode->inodes)
    if (in.flags & kBucketElement) return false;
  return rootNode->size() <= tx.P() / 4;
}

// Splits a node that does not fit in one page into pieces; `n` stays the first.
std::vector<Node*> BucketState::split(Node* n) {
  std::vector<Node*> pieces{n};
  const std::uint64_t P = tx.P();
  Node* cur = n;
  // Stops at four elements even if they do not fit, in which case spillNode gives the piece a run
  // of several pages.
  while (cur->inodes.size() > 4 && cur->size() > P) {
    const std::size_t count = cur->inodes.size();
    // The cut leaves at least two elements in front and three behind. Ten elements of 1000 bytes
    // with 4096-byte pages are cut whenever a third would pass 2048, which gives pieces of 2, 2, 2
    // and 4.
    std::size_t at = count - 3;
    std::uint64_t size = kPageHeaderSize;
    for (std::size_t i = 0; i <= count - 3; ++i) {
      const Inode& in = cur->inodes[i];
      std::uint64_t e = kElementSize + in.key.size() + (cur->leaf ? in.value.size() : 0);
      if (i >= 2 && size + e > P / 2) {
        at = i;
        break;
      }
      size += e;
    }
    // Has no page id, which is how spillNode knows that it has no old page to free and no element
    // in the parent yet.
    Node* rest = tx.newNode(cur->leaf, cur->parent);
    rest->inodes.assign(cur->inodes.begin() + std::ptrdiff_t(at), cur->inodes.end());
    cur->inodes.resize(at);
    pieces.push_back(rest);
    cur = rest;
  }
  return pieces;
}

Error BucketState::spillNode(Node* n) {
  if (n->spilled) return {};
  std::vector<Node*> kids;
  // Children go first, because spilling one rewrites its element in n->inodes and may insert more.
  // Only then is the final size of `n` known and can it be split.
  kids.swap(n->children);
  for (Node* c : kids)
    if (auto e = spillNode(c)) return e;

  const std::uint64_t P = tx.P();
  std::vector<Node*> pieces = split(n);
  for (Node* p : pieces) {
    if (p->inodes.size() > kMaxElements) return Error::make("too many elements in a page");
    if (!p->leaf && p->inodes.empty()) return Error::make("empty branch");
    pgid old = p->id;
    // Copy-on-write: a changed node moves to new pages, and the old run stays untouched for the
    // current meta.
    if (old) tx.free(old, p->overflow);
    std::uint64_t k = ceilDiv(p->size(), P);
    // The page header keeps the overflow in 32 bits.
    if (k - 1 > 0xFFFFFFFFu) return Error::make(ErrorKind::tooLarge, "page too large");
    auto id = tx.allocate(k);
    if (id.err) return id.err;
    // Zero-filled, so the rest of the last page does not carry stray memory into the file.
    auto& [pid, buf] = tx.dirty.emplace_back(id.value, std::vector<unsigned char>(std::size_t(k * P), 0));
    (void)pid;
    writeNode(*p, buf.data(), id.value, std::uint32_t(k - 1));
    p->id = id.value;
    p->overflow = std::uint32_t(k - 1);
    p->spilled = true;

    if (Node* par = p->parent) {
      std::string_view first = p->inodes.empty() ? std::string_view{} : p->inodes.front().key;
      // Looked up by the old page id, not by key, because the first key may have changed since the
      // parent was read.
      auto it =
          old ? std::find_if(par->inodes.begin(), par->inodes.end(), [&](const Inode& in) { return in.child == old; })
              : par->inodes.end();
      if (it != par->inodes.end()) {
        // A put below the smallest key lands in the first child, so the parent's key has to follow
        // it down. Otherwise reachable would find the child outside its range at the next write.
        it->key = first;
        it->child = id.value;
      } else {
        std::size_t i = lowerBound(par->inodes.size(), first, [&](std::size_t j) { return par->inodes[j].key; });
        par->inodes.insert(par->inodes.begin() + std::ptrdiff_t(i), Inode{0, first, {}, id.value});
      }
    }
  }
  // A root that was split needs a branch above its pieces. That branch has no page yet, so it is
  // spilled in turn and may split again, one level higher.
  if (!n->parent && pieces.size() > 1) {
    Node* r = tx.newNode(false, nullptr);
    for (Node* p : pieces) {
      p->parent = r;
      r->inodes.push_back(Inode{0, p->inodes.front().key, {}, p->id});
    }
    rootNode = r;
    return spillNode(r);
  }
  return {};
}

// Nested buckets first (each puts its new value here), then this bucket's own tree.
Error BucketState::spill() {
  for (auto& [name, c] : children) {
    if (auto e = c->spill()) return e;
    // Opened but unchanged. A change deeper down would have reached it through put, which
    // materializes its root, so skipping it here loses nothing.
    if (!c->rootNode) continue;
    if (auto e = put(name, c->value, kBucketElement)) return e;
  }
  // Leaves `root` as it was, so commit finds the old root again when nothing was changed.
  if (!rootNode) return {};
  value.assign(kBucketHeaderSize, '\0');
  if (inlinable()) {
    // A bucket whose root is a leaf has just that one page run, so freeing it gives back
    // everything when the bucket moves inline.
    if (rootNode->id) tx.free(rootNode->id, rootNode->overflow);
    root = 0;
    std::string image(std::size_t(rootNode->size()), '\0');
    writeNode(*rootNode, reinterpret_cast<unsigned char*>(image.data()), 0, 0);
    value += image;
  } else {
    if (auto e = spillNode(rootNode)) return e;
    // Read after spillNode, which may have put a new root above the old one.
    root = rootNode->id;
  }
  put64(reinterpret_cast<unsigned char*>(value.data()) + kBucketRootAt, root);
  put64(reinterpret_cast<unsigned char*>(value.data()) + kBucketSequenceAt, sequence);
  return {};
}

Result<pgid> TxState::allocate(std::uint64_t k) {
  // First fit. As the ids ascend strictly, k of them that span k - 1 are neighbours: in 4, 7, 8, 9
  // with k = 3, 8 - 4 is 4 and fails, then 9 - 7 is 2 and page 7 is taken.
  for (std::size_t i = 0; k && i + k <= freeIds.size(); ++i) {
    if (freeIds[i + k - 1] - freeIds[i] == k - 1) {
      pgid id = freeIds[i];
      freeIds.erase(freeIds.begin() + std::ptrdiff_t(i), freeIds.begin() + std::ptrdiff_t(i + k));
      return id;
    }
  }
  const std::uint64_t P = this->P();
  pgid id = meta.highWater;
  // The first test bounds k, so that the sum in the second cannot wrap.
  if (k > kMaxMappedSize / P || id + k + 1 > kMaxMappedSize / P)
    return Error::make(ErrorKind::tooLarge, "database file too large");
  std::uint64_t need = (id + k + 1) * P;
  if (need >= mapped) {
    // When `need` equals `mapped`, asking for mapped + 1 makes sure that a larger size is chosen.
    auto grown = mappedSize(std::max(need, mapped + 1), db.pageSize);
    if (grown.err) return grown.err;
    mapped = grown.value;
  }
  meta.highWater += k;
  return id;
}

Error TxState::beginWrite() {
  if (db.broken) return Error::make("database must be reopened after a failed commit");
  // The next id would wrap to 0 and lose to the meta it replaces.
  if (db.meta.txid == ~std::uint64_t{0}) return damaged("transaction id at its limit");
  std::uint32_t flOverflow = 0;
  std::vector<pgid> ids;
  bool fromPage = meta.freelist != kNoFreelist;
  if (fromPage) {
    if (db.freelistLoaded) {
      ids = db.freeIds;
      flOverflow = db.freelistOverflow;
    } else {
      auto r = readFreelist(meta.freelist, flOverflow);
      if (r.err) return r.err;
      ids = std::move(r.value);
    }
  }
  // A write over a damaged tree could overwrite live pages: check that trees, the
  // freelist and the free ids never share a page.
  auto spans = reachable();
  if (spans.err) return spans.err;
  auto all = std::move(spans.value);
  // Pages 0 and 1 hold the metas, so a tree or free id that claims one of them shows up as an
  // overlap.
  all.emplace_back(0, 2);
  if (fromPage) {
    all.emplace_back(meta.freelist, std::uint64_t(flOverflow) + 1);
    for (pgid id : ids) all.emplace_back(id, 1);
  }
  std::sort(all.begin(), all.end());
  // Once sorted, comparing neighbours is enough to show that all spans are apart. A run of 3 from
  // page 5 covers 5 to 7, so the next must start at 8 or later.
  for (std::size_t i = 1; i < all.size(); ++i)
    if (all[i].first < all[i - 1].first + all[i - 1].second) return damaged("pages overlap");
  if (!fromPage) {
    // No stored freelist: every page below the high-water page that nothing uses.
    pgid next = 2;
    for (const auto& [id, n] : all) {
      // Collects the gaps. With used spans at 0 (2 pages), 3 (1) and 6 (2) and a high-water page
      // of 9, the loop adds 2, 4 and 5, and the one after it adds 8.
      for (pgid p = std::max(next, pgid{2}); p < id; ++p) ids.push_back(p);
      next = std::max(next, id + n);
    }
    for (pgid p = next; p < meta.highWater; ++p) ids.push_back(p);
  }
  db.freeIds = ids;
  db.freelistOverflow = flOverflow;
  db.freelistLoaded = fromPage;
  freeIds = std::move(ids);
  meta.txid = db.meta.txid + 1;
  return {};
}

Error TxState::commit() {
  // Failures up to the file writes below leave the handle as it was, so another update may be
  // tried.
  if (auto e = root->spill()) return e;
  meta.root = root->root;

  if (meta.freelist != kNoFreelist) free(meta.freelist, db.freelistOverflow);
  const std::uint64_t P = this->P();
  // Counted before allocate, which may take ids out of freeIds. The final list can then be shorter
  // than counted but not longer, and still fits into k pages.
  std::uint64_t k = freelistPageCount(freeIds.size() + freed.size(), db.pageSize);
  auto fl = allocate(k);
  if (fl.err) return fl.err;
  // The pages freed here go on the list with the rest, since they are out of use as soon as the
  // new meta counts.
  std::vector<pgid> list = mergeSorted(freeIds, freed);
  auto& [fid, fbuf] = dirty.emplace_back(fl.value, std::vector<unsigned char>(std::size_t(k * P), 0));
  (void)fid;
  encodeFreelist(list, fl.value, k, db.pageSize, fbuf.data());
  meta.freelist = fl.value;

  std::sort(dirty.begin(), dirty.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  File& f = *db.file;
  // From here on the file changes; a failure leaves its current meta as it was, but this
  // handle no longer knows which pages are free.
  auto fail = [&](Error e) {
    db.broken = true;
    return e;
  };
  if (mapped > db.fileSize)
    if (auto e = f.truncate(mapped)) return fail(e);
  for (const auto& [id, buf] : dirty)
    if (auto e = f.writeAt(buf.data(), buf.size(), id * P)) return fail(e);
  // The new meta must not reach the disk before the pages it names; after a crash it could
  // otherwise point to pages that were not written.
  if (auto e = f.sync()) return fail(e);
  std::vector<unsigned char> mbuf(P, 0);
  // Consecutive ids alternate between the two meta pages: 7 goes to page 1 while the meta of 6
  // stays in page 0. If this write is cut short, DB::open still has the other one to choose.
  pgid slot = meta.txid % 2;
  assert(soundMeta(meta, slot));
  encodeMeta(meta, slot, mbuf.data());
  if (auto e = f.writeAt(mbuf.data(), mbuf.size(), slot * P)) return fail(e);
  if (auto e = f.sync()) return fail(e);

  // The handle moves to the new state after the last sync, so a later transaction starts from a
  // meta that is on disk.
  db.meta = meta;
  db.mapped = mapped;
  db.fileSize = std::max(db.fileSize, mapped);
  db.freeIds = std::move(list);  // transactions run one at a time: no reader is left on the old pages
  db.freelistOverflow = std::uint32_t(k - 1);
  db.freelistLoaded = true;
#ifndef NDEBUG
  // Debug and fuzz builds: the tree just written passes the checks a later write makes.
  {
    TxState after(db, false);
    auto walk = after.reachable();
    if (walk.err) std::fprintf(stderr, "prefsdb: committed tree fails its checks: %s\n", walk.err.message().c_str());
    assert(!walk.err && "a committed tree keeps its keys in order");
  }
#endif
  return {};
}

// ---- public API ----------------------------------------------------------------------

Result<std::optional<std::string_view>> Bucket::get(std::string_view key) {
  // A bucket created in this transaction is known here but not yet to seek.
  if (s_->children.count(key)) return Error::make("incompatible value: a bucket");
  auto f = s_->seek(key);
  if (f.err) return f.err;
  // A missing key is an empty optional without an error, distinct from a key whose value is empty.
  if (!f.value.present) return std::optional<std::string_view>{};
  if (f.value.flags & kBucketElement) return Error::make("incompatible value: a bucket");
  // Points into the transaction's memory, so the caller must copy it before the step returns.
  return std::optional<std::string_view>{f.value.value};
}
Error Bucket::put(std::string_view key, std::string_view value) { return s_->put(key, value, 0); }
Result<Bucket*> Bucket::bucket(std::string_view name) { return s_->bucket(name); }
Result<Bucket*> Bucket::createBucketIfNotExists(std::string_view name) { return s_->createBucketIfNotExists(name); }

Result<Bucket*> Tx::bucket(std::string_view name) { return s_->root->bucket(name); }
Result<Bucket*> Tx::createBucketIfNotExists(std::string_view name) { return s_->root->createBucketIfNotExists(name); }
bool Tx::writable() const { return s_->writable; }
// In an update this is already the id the commit will carry, one above the current meta's.
std::uint64_t Tx::id() const { return s_->meta.txid; }

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DB::~DB() { close(); }

std::uint32_t DB::pageSize() const { return impl_->pageSize; }

Error DB::close() {
  if (!impl_ || !impl_->file) return {};
  std::lock_guard lock(impl_->mu);
  Error e = impl_->file->close();
  impl_->file.reset();
  return e;
}

Error DB::view(const std::function<Error(Tx&)>& step) {
  // Held while `step` runs. A step must not call view, update or close on the same DB, as its
  // thread would lock a mutex it already holds.
  std::lock_guard lock(impl_->mu);
  if (!impl_->file) return Error::make("database closed");
  try {
    TxState tx(*impl_, false);
    return step(tx.handle);
  } catch (const std::exception& e) {
    return Error::make(std::string("database: ") + e.what());
  }
}

Error DB::update(const std::function<Error(Tx&)>& step) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->file) return Error::make("database closed");
  if (impl_->readOnly) return Error::make("database opened read-only");
  try {
    TxState tx(*impl_, true);
    if (auto e = tx.beginWrite()) return e;
    // An error from the step drops the transaction, and nothing has been written to the file by
    // then.
    if (auto e = step(tx.handle)) return e;
    // Runs even if the step changed nothing; DB::open uses this to store a first freelist.
    return tx.commit();
  } catch (const std::exception& e) {
    return Error::make(std::string("database: ") + e.what());
  }
}

namespace {

Error takeLock(File& f, bool exclusive, std::chrono::milliseconds wait) {
  using clock = std::chrono::steady_clock;
  const auto first = clock::now();
  // Leaves room for one more sleep: a wait of 200 ms gives up once more than 150 ms have passed. A
  // wait of 0 makes the limit negative, so there is a single try.
  const auto limit = wait - std::chrono::milliseconds(50);
  for (;;) {
    auto r = f.tryLock(exclusive);
    if (r.err) return r.err;
    if (r.value) return {};
    if (clock::now() - first > limit) return Error::make(ErrorKind::busy, "timeout waiting for the database lock");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The page size recorded in the file: the meta at offset 0, else the first valid meta
// at the probe offsets, else the system's when at least one place could be read whole.
Result<std::uint32_t> findPageSize(File& f, std::uint64_t size, std::uint32_t systemPageSize) {
  std::vector<unsigned char> buf(4096);
  bool readWhole = false;
  auto r = f.readAt(buf.data(), buf.size(), 0);
  if (r.err) return r.err;
  Meta m;
  if (r.value == buf.size()) {
    readWhole = true;
    if (decodeMeta(buf.data(), m) == MetaCheck::ok) return m.pageSize;
  }
  for (int i = 0; i <= 14; ++i) {
    std::uint64_t off = std::uint64_t{1024} << i;
    // Tests the size first, because size - 1024 is unsigned and would wrap for a smaller file. The
    // probes run from 1024 bytes, doubling up to 16 MiB.
    if (size < 1024 || off >= size - 1024) break;
    auto p = f.readAt(buf.data(), buf.size(), off);
    if (p.err) return p.err;
    if (p.value != buf.size()) continue;
    readWhole = true;
    if (decodeMeta(buf.data(), m) == MetaCheck::ok) return m.pageSize;
  }
  // This is merely a size to go on with: DB::open still demands a valid meta that records the same
  // one.
  if (readWhole) return systemPageSize;
  return Error::make(ErrorKind::damaged, "not a valid database file");
}

}  // namespace

Result<std::unique_ptr<DB>> DB::open(const std::string& path, const Options& options) {
  try {
    FileSystem& fs = options.fs ? *options.fs : osFileSystem();
    auto opened = fs.open(path, options.readOnly, options.mode);
    if (opened.err) return opened.err;
    auto impl = std::make_unique<Impl>();
    impl->file = std::move(opened.value);
    impl->readOnly = options.readOnly;
    File& f = *impl->file;

    // Taken before the size is read. Otherwise two processes could both find the file empty and
    // both write its first pages.
    if (auto e = takeLock(f, !options.readOnly, options.lockWait)) return e;

    auto sz = f.size();
    if (sz.err) return sz.err;
    std::uint64_t size = sz.value;
    std::uint32_t P;
    bool created = size == 0;
    if (created) {
      if (options.readOnly) return Error::make(ErrorKind::damaged, "not a valid database file");
      P = options.pageSize ? options.pageSize : fs.pageSize();
      if (!validPageSize(P)) return Error::make("unsupported page size");
      auto pages = initialPages(P);
      if (auto e = f.writeAt(pages.data(), pages.size(), 0)) return e;
      if (auto e = f.sync()) return e;
      size = pages.size();
    } else {
      auto p = findPageSize(f, size, fs.pageSize());
      if (p.err) return p.err;
      P = p.value;
      if (!validPageSize(P)) return Error::make(ErrorKind::damaged, "invalid page size in the database file");
    }
    if (size < std::uint64_t{2} * P) return Error::make(ErrorKind::damaged, "database file too small");
    impl->pageSize = P;

    // Both metas; the current one is the valid one with the higher transaction id.
    Meta metas[2];
    bool valid[2] = {false, false};
    std::vector<unsigned char> buf(P);
    for (int i = 0; i < 2; ++i) {
      auto r = f.readAt(buf.data(), P, std::uint64_t(i) * P);
      if (r.err) return r.err;
      // A meta that cannot be read whole counts as invalid, and the other one may still serve.
      if (r.value != P) continue;
      PageHeader h = readPageHeader(buf.data());
      valid[i] = h.id == pgid(i) && h.flags == kMetaPage && decodeMeta(buf.data(), metas[i]) == MetaCheck::ok &&
                 metas[i].pageSize == P;
    }
    int cur;
    if (valid[0] && valid[1])
      cur = metas[1].txid > metas[0].txid ? 1 : 0;
    else if (valid[0])
      cur = 0;
    else if (valid[1])
      cur = 1;
    else
      return Error::make(ErrorKind::damaged, "invalid database file: no valid meta page");
    impl->meta = metas[cur];
    // Every page id read later is held below highWater, so this check is what keeps those reads
    // inside the file.
    if (impl->meta.highWater < 2 || impl->meta.highWater > size / P)
      return Error::make(ErrorKind::damaged, "database file truncated");

    auto mapped = mappedSize(size, P);
    if (mapped.err) return mapped.err;
    impl->mapped = mapped.value;
    impl->fileSize = size;
    // A new file is extended at once; an existing one at its next commit, so that opening
    // never changes a file it then finds damaged.
    if (created) {
      if (auto e = f.truncate(mapped.value)) return e;
      impl->fileSize = mapped.value;
    }

    std::unique_ptr<DB> db(new DB(std::move(impl)));
    // Writes a freelist for a file that has none, by way of an empty commit. If that fails, so
    // does the open.
    if (!options.readOnly && db->impl_->meta.freelist == kNoFreelist)
      if (auto e = db->update([](Tx&) { return Error{}; })) return e;
    return db;
  } catch (const std::exception& e) {
    return Error::make(std::string("database: ") + e.what());
  }
}

bool isDamaged(const Error& err) { return err && err.kind() == ErrorKind::damaged; }

}  // namespace qs::prefsdb
