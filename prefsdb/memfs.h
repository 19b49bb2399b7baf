// In-memory files for tests and fuzzing. Each file keeps what was written and what a
// sync made durable, and the file system can fail or stop at the k-th write or sync, so
// that every crash point of a transaction can be replayed. A power loss is modelled as
// disks behave: every write since the last sync lands, is lost, or is torn, sector by
// sector and independently of the others (so also out of order).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file.h"

namespace qs::prefsdb {

class MemFileSystem final : public FileSystem {
 public:
  explicit MemFileSystem(std::uint32_t pageSize = 4096) : pageSize_(pageSize) {}

  Result<std::unique_ptr<File>> open(const std::string& path, bool readOnly, std::uint32_t mode) override;
  std::uint32_t pageSize() override { return pageSize_; }

  // Contents as the program sees them, and as they would be after a power loss.
  std::vector<unsigned char> bytes(const std::string& path) const;
  std::vector<unsigned char> durable(const std::string& path) const;
  // The file as a power loss now might leave it: the durable bytes, the length either the
  // durable or the current one, and each `sector`-sized piece of every unsynced write
  // landed, lost or torn (a part of it landed), chosen by `seed`.
  std::vector<unsigned char> afterPowerLoss(const std::string& path, std::uint64_t seed,
                                            std::size_t sector = 512) const;
  void setBytes(const std::string& path, std::vector<unsigned char> data);  // current and durable
  bool exists(const std::string& path) const;

  // Faults. Writes, truncations and syncs are numbered from 1 across all files.
  struct Faults {
    int failAt = 0;        // this operation fails and has no effect; later ones work
    int stopAt = 0;        // this operation and every later one fail: the machine stopped
    std::size_t tear = 0;  // the failing or stopping write puts down this many first bytes
  };
  void setFaults(Faults f);
  int operations() const;

 private:
  friend class MemFile;
  struct Write {
    std::uint64_t offset;
    std::vector<unsigned char> bytes;
  };
  struct Disk {
    std::vector<unsigned char> current, durable;
    std::vector<Write> unsynced;  // in the order written
    bool exclusive = false;
    int shared = 0;
  };
  Error fault(bool isWrite, Disk& d, const void* buf, std::size_t n, std::uint64_t offset);

  std::uint32_t pageSize_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Disk>> files_;
  Faults faults_;
  int ops_ = 0;
  bool stopped_ = false;
};

}  // namespace qs::prefsdb
