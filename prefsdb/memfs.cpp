/*
 * Keeps files as byte vectors in memory and imitates the gap between writing and syncing. Every
 * open of a path shares one Disk, so handles see each other's writes and locks. Writes change the
 * current bytes and are also logged until a sync copies the current bytes to the durable ones;
 * afterPowerLoss replays that log at random over the durable bytes. One mutex in the file system
 * guards all of this, and writes, truncations and syncs pass through fault before taking effect.
 */
#include "memfs.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace qs::prefsdb {

// Shares ownership of the Disk but holds only a reference to the file system, which must therefore
// outlive every handle, even for the close in the destructor.
class MemFile final : public File {
 public:
  MemFile(MemFileSystem& fs, std::shared_ptr<MemFileSystem::Disk> d, bool readOnly)
      : fs_(fs), d_(std::move(d)), readOnly_(readOnly) {}
  ~MemFile() override { close(); }

  Result<bool> tryLock(bool exclusive) override {
    std::lock_guard lock(fs_.mu_);
    // A second call must not count this handle again, because close gives back just one lock.
    if (held_) return true;
    if (d_->exclusive || (exclusive && d_->shared)) return false;
    if (exclusive)
      d_->exclusive = true;
    else
      ++d_->shared;
    held_ = true;
    exclusive_ = exclusive;
    return true;
  }

  Result<std::uint64_t> size() override {
    std::lock_guard lock(fs_.mu_);
    return std::uint64_t(d_->current.size());
  }

  Result<std::size_t> readAt(void* buf, std::size_t n, std::uint64_t offset) override {
    std::lock_guard lock(fs_.mu_);
    const auto& c = d_->current;
    // Also keeps the subtraction below from wrapping. A read crossing the end is cut short: 8
    // bytes at offset 6 of a 10-byte file return 4.
    if (offset >= c.size()) return std::size_t{0};
    std::size_t k = std::min<std::uint64_t>(n, c.size() - offset);
    std::memcpy(buf, c.data() + offset, k);
    return k;
  }

  Error writeAt(const void* buf, std::size_t n, std::uint64_t offset) override {
    if (readOnly_) return Error::make("write: read-only file");
    std::lock_guard lock(fs_.mu_);
    if (auto e = fs_.fault(true, *d_, buf, n, offset)) return e;
    auto& c = d_->current;
    // Writing past the end fills the gap with zeros.
    if (c.size() < offset + n) c.resize(offset + n);
    std::memcpy(c.data() + offset, buf, n);
    auto* p = static_cast<const unsigned char*>(buf);
    d_->unsynced.push_back({offset, std::vector<unsigned char>(p, p + n)});
    return {};
  }

  Error truncate(std::uint64_t size) override {
    if (readOnly_) return Error::make("truncate: read-only file");
    std::lock_guard lock(fs_.mu_);
    // The null buffer means a truncation is not torn. It is not logged either; afterPowerLoss
    // covers it by its choice of length.
    if (auto e = fs_.fault(true, *d_, nullptr, 0, 0)) return e;
    d_->current.resize(size);
    return {};
  }

  Error sync() override {
    std::lock_guard lock(fs_.mu_);
    // A failed sync leaves the durable bytes and the log as they were, so the pending writes can
    // still be lost.
    if (auto e = fs_.fault(false, *d_, nullptr, 0, 0)) return e;
    d_->durable = d_->current;
    d_->unsynced.clear();
    return {};
  }

  Error close() override {
    std::lock_guard lock(fs_.mu_);
    if (held_) {
      if (exclusive_)
        d_->exclusive = false;
      else
        --d_->shared;
      held_ = false;
    }
    return {};
  }

 private:
  MemFileSystem& fs_;
  std::shared_ptr<MemFileSystem::Disk> d_;
  bool readOnly_;
  bool held_ = false;
  bool exclusive_ = false;
};

// Callers hold mu_, which is not recursive, so this must not lock it. Counting starts at 1, so a
// fault position of 0 does not match. Once stopped, calls fail without being counted.
Error MemFileSystem::fault(bool isWrite, Disk& d, const void* buf, std::size_t n, std::uint64_t offset) {
  if (stopped_) return Error::make("device stopped");
  ++ops_;
  bool stop = ops_ == faults_.stopAt;
  bool fail = ops_ == faults_.failAt;
  if (!stop && !fail) return {};
  if (stop) stopped_ = true;
  if (isWrite && faults_.tear && buf && n > 1) {
    // At least one byte stays unwritten: a tear of 512 on a 100-byte write puts down 99.
    std::size_t half = std::min(faults_.tear, n - 1);
    if (d.current.size() < offset + half) d.current.resize(offset + half);
    std::memcpy(d.current.data() + offset, buf, half);
    auto* p = static_cast<const unsigned char*>(buf);
    // The torn part is logged like any unsynced write, so a power loss may still drop it.
    d.unsynced.push_back({offset, std::vector<unsigned char>(p, p + half)});
  }
  return Error::make(stop ? "device stopped" : "injected I/O error");
}

Result<std::unique_ptr<File>> MemFileSystem::open(const std::string& path, bool readOnly, std::uint32_t) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) {
    if (readOnly) return Error::make("open: no such file");
    it = files_.emplace(path, std::make_shared<Disk>()).first;
  }
  return std::unique_ptr<File>(new MemFile(*this, it->second, readOnly));
}

std::vector<unsigned char> MemFileSystem::bytes(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? std::vector<unsigned char>{} : it->second->current;
}

std::vector<unsigned char> MemFileSystem::durable(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? std::vector<unsigned char>{} : it->second->durable;
}

std::vector<unsigned char> MemFileSystem::afterPowerLoss(const std::string& path, std::uint64_t seed,
                                                         std::size_t sector) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return {};
  const Disk& d = *it->second;
  // All choices come from this generator in a fixed order, so the same seed and state give the
  // same result.
  std::mt19937_64 rng(seed);
  std::vector<unsigned char> out = d.durable;
  const std::size_t length = rng() % 2 ? d.current.size() : d.durable.size();
  std::size_t reach = std::max(out.size(), d.current.size());
  // A logged write may end beyond the current size if a truncation followed it, so the buffer must
  // cover the furthest write before the copies below.
  for (const Write& w : d.unsynced) reach = std::max<std::size_t>(reach, w.offset + w.bytes.size());
  out.resize(reach);
  for (const Write& w : d.unsynced) {
    // Pieces end at sector boundaries of the file.
    for (std::size_t at = 0; at < w.bytes.size();) {
      // With 512-byte sectors, 100 bytes at offset 500 split into 12 and 88. The sector size must
      // not be zero.
      std::size_t end = std::min<std::size_t>(w.bytes.size(), (w.offset + at) / sector * sector + sector - w.offset);
      std::size_t n = end - at;
      switch (rng() % 3) {
        case 0:
          break;  // lost
        case 1:
          std::memcpy(out.data() + w.offset + at, w.bytes.data() + at, n);
          break;
        default:
          // Lands a prefix of 0 to n - 1 bytes, so this piece is not complete.
          std::memcpy(out.data() + w.offset + at, w.bytes.data() + at, std::size_t(rng() % n));
          break;
      }
      at = end;
    }
  }
  out.resize(length);
  return out;
}

void MemFileSystem::setBytes(const std::string& path, std::vector<unsigned char> data) {
  std::lock_guard lock(mu_);
  // Replaces the contents inside the existing Disk, so open handles see them and locks remain.
  auto& d = files_[path];
  if (!d) d = std::make_shared<Disk>();
  d->current = data;
  d->durable = std::move(data);
  d->unsynced.clear();
}

bool MemFileSystem::exists(const std::string& path) const {
  std::lock_guard lock(mu_);
  return files_.count(path) != 0;
}

// Restarts the numbering and revives a stopped device, so fault positions count from this call.
void MemFileSystem::setFaults(Faults f) {
  std::lock_guard lock(mu_);
  faults_ = f;
  ops_ = 0;
  stopped_ = false;
}

int MemFileSystem::operations() const {
  std::lock_guard lock(mu_);
  return ops_;
}

}  // namespace qs::prefsdb
