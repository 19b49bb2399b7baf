// The read-only file tree compiled into the program: app/ plus the three.js files under
// "app/vendor/" (cmake/AppTree.cmake). Binary-safe; lookup by path and folder listing.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace qs::apptree {

// One row of the generated table: the file's path in the tree ("app/index.html") and its
// bytes [begin, end).
struct EmbeddedFile {
  const char* path;
  const char* begin;
  const char* end;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

struct Entry {
  std::string name;  // the last path element
  bool isDir = false;
  std::size_t size = 0;  // bytes of a file, 0 for a folder
};

// A node of the tree: a file with its bytes, or a folder with its entries sorted by name.
struct Node {
  bool isDir = false;
  std::string_view data;       // a file's bytes; they live as long as the program
  std::vector<Entry> entries;  // a folder's entries, sorted by name
};

// A folder of the compiled-in tree opened as a root. Immutable and safe to share.
class FileTree {
 public:
  // Opens `root` ("app"); an error when it is not a folder of the tree.
  static Result<std::shared_ptr<const FileTree>> open(std::string_view root);

  // `path` is relative to the root, "/"-separated, without a leading "/" ("" is the root
  // itself). Null when there is no such file or folder.
  const Node* lookup(std::string_view path) const;

  // The entries of a folder, sorted by name; an error when `path` is not a folder.
  Result<std::vector<Entry>> list(std::string_view path) const;

  FileTree();
  ~FileTree();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs::apptree
