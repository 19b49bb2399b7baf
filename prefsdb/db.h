// The preferences database: a single-file key-value store (copy-on-write B+tree of
// fixed-size pages, two alternating meta pages, named buckets that may nest, a list of
// free pages), guarded by an exclusive file lock across processes.
//
// Transactions on one DB run one at a time. Every page read is checked against the
// file's bounds, so a damaged file yields an error, never a crash or a read outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "file.h"

namespace qs::prefsdb {

struct Options {
  std::uint32_t mode = 0600;                 // permission bits of a newly created file
  std::chrono::milliseconds lockWait{1000};  // how long to wait for the file lock
  bool readOnly = false;                     // shared lock, no writes at all
  std::uint32_t pageSize = 0;                // page size of a new file; 0: the system's
  FileSystem* fs = nullptr;                  // null: the operating system's files
};

struct BucketState;
struct TxState;

// A key space inside a transaction; valid until the transaction ends.
class Bucket {
 public:
  // The value of `key`, or nullopt when absent; the bytes stay valid until the
  // transaction ends. A nested bucket under `key` is an error.
  Result<std::optional<std::string_view>> get(std::string_view key);
  // Sets `key` to `value` (write transactions only).
  Error put(std::string_view key, std::string_view value);
  // The nested bucket `name`, or nullptr when absent.
  Result<Bucket*> bucket(std::string_view name);
  Result<Bucket*> createBucketIfNotExists(std::string_view name);

 private:
  friend struct BucketState;
  explicit Bucket(BucketState* s) : s_(s) {}
  BucketState* s_;
};

class Tx {
 public:
  // Top-level buckets.
  Result<Bucket*> bucket(std::string_view name);
  Result<Bucket*> createBucketIfNotExists(std::string_view name);
  bool writable() const;
  std::uint64_t id() const;

 private:
  friend struct TxState;
  explicit Tx(TxState* s) : s_(s) {}
  TxState* s_;
};

class DB {
 public:
  // Opens (creating when missing) and locks the file; fails with a time-out when the
  // lock is not had within options.lockWait.
  static Result<std::unique_ptr<DB>> open(const std::string& path, const Options& options = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs `step` in a read-only transaction.
  Error view(const std::function<Error(Tx&)>& step);
  // Runs `step` in a write transaction: commits when it succeeds; when it fails, or the
  // commit does, nothing of the transaction reaches the file's current state.
  Error update(const std::function<Error(Tx&)>& step);
  // Releases the lock and closes the file.
  Error close();

  std::uint32_t pageSize() const;

  struct Impl;

 private:
  explicit DB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when `err` (from open or a transaction) says that the file holds no readable
// database: not one at all, truncated, or damaged inside. False for lock time-outs,
// missing rights, I/O failures and the like, which say nothing about the file's bytes.
bool isDamaged(const Error& err);

}  // namespace qs::prefsdb
