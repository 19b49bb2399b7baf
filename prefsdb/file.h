// The few file operations the store needs, behind an interface so that the store runs
// unchanged over the operating system's files and over in-memory files that can fail
// or stop on purpose (tests, fuzzing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "error.h"

namespace qs::prefsdb {

class File {
 public:
  virtual ~File() = default;  // releases the lock and closes, errors ignored

  // One non-blocking attempt at the store's byte-range lock. true: taken; false: held by
  // another handle (the caller retries); an error: any other failure.
  virtual Result<bool> tryLock(bool exclusive) = 0;
  virtual Result<std::uint64_t> size() = 0;
  // Reads up to n bytes at `offset`; fewer only at the end of the file.
  virtual Result<std::size_t> readAt(void* buf, std::size_t n, std::uint64_t offset) = 0;
  virtual Error writeAt(const void* buf, std::size_t n, std::uint64_t offset) = 0;
  // Sets the file's length; growing fills with zeros.
  virtual Error truncate(std::uint64_t size) = 0;
  // Forces written data to the disk.
  virtual Error sync() = 0;
  // Releases the lock and closes the file.
  virtual Error close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens for reading and writing (creating the file with `mode` when missing), or for
  // reading only.
  virtual Result<std::unique_ptr<File>> open(const std::string& path, bool readOnly, std::uint32_t mode) = 0;
  // The memory page size of the system: the page size of new files.
  virtual std::uint32_t pageSize() = 0;
};

// The operating system's files (one implementation per platform).
FileSystem& osFileSystem();

}  // namespace qs::prefsdb
