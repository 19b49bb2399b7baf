/*
 * Turns the flat table of embedded files into a map from relative path to node, so that lookups
 * need no directory walk. The table holds only files, so open() derives the folders from their
 * paths, collects each folder's children in sorted order and then stores them as nodes. After that
 * the tree is only read; list() builds on lookup(), and file nodes point at the embedded bytes
 * without copying them.
 */
#include "app-tree.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace qs::apptree {

namespace {
struct PathHash {
  using is_transparent = void;
  // With is_transparent and std::equal_to<>, find() takes a string_view without building a
  // std::string.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace

struct FileTree::Impl {
  // Every file and folder below the root, by relative path ("" is the root).
  std::unordered_map<std::string, Node, PathHash, std::equal_to<>> nodes;
};

FileTree::FileTree() : impl_(std::make_unique<Impl>()) {}
FileTree::~FileTree() = default;

Result<std::shared_ptr<const FileTree>> FileTree::open(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // The closing slash keeps root "app" from matching a path such as "apple/x".
  std::string base = std::string(root) + "/";
  auto tree = std::make_shared<FileTree>();
  auto& nodes = tree->impl_->nodes;
  // Folder path -> child name -> entry; std::map keeps the names sorted.
  std::map<std::string, std::map<std::string, Entry>> folders;
  bool found = false;
  for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
    const EmbeddedFile& f = kEmbeddedFiles[i];
    std::string_view path = f.path;
    if (path.substr(0, base.size()) != base) continue;
    found = true;
    std::string rel(path.substr(base.size()));
    // A path equal to the base only proves that the root exists.
    if (rel.empty()) continue;
    Node file;
    file.data = std::string_view(f.begin, static_cast<std::size_t>(f.end - f.begin));
    // Register the file in its folder, and every folder in its parent.
    std::string child = rel;
    bool isDir = false;
    std::size_t size = file.data.size();
    for (;;) {
      auto slash = child.rfind('/');
      std::string parent = slash == std::string::npos ? std::string() : child.substr(0, slash);
      std::string name = slash == std::string::npos ? child : child.substr(slash + 1);
      auto& entries = folders[parent];
      bool fresh = entries.find(name) == entries.end();
      entries[name] = Entry{name, isDir, size};
      // For "vendor/a.js" the first pass adds "a.js" to "vendor", the second adds "vendor" to the
      // root "". A name already present means an earlier file registered all folders above it, so
      // the climb can stop.
      if (!fresh || parent.empty()) break;
      child = parent;
      isDir = true;
      size = 0;
    }
    nodes[rel] = std::move(file);
  }
  if (!found) return Error::make("open " + std::string(root) + ": file does not exist");
  folders[""];  // the root is a folder even if it were empty
  for (auto& [path, entries] : folders) {
    Node dir;
    dir.isDir = true;
    for (auto& [name, entry] : entries) dir.entries.push_back(entry);
    nodes[path] = std::move(dir);
  }
  return std::shared_ptr<const FileTree>(std::move(tree));
}

const Node* FileTree::lookup(std::string_view path) const {
  auto it = impl_->nodes.find(path);
  // The pointer stays valid only while the tree lives.
  return it == impl_->nodes.end() ? nullptr : &it->second;
}

Result<std::vector<Entry>> FileTree::list(std::string_view path) const {
  const Node* n = lookup(path);
  if (!n) return Error::make("open " + std::string(path) + ": file does not exist");
  if (!n->isDir) return Error::make("readdir " + std::string(path) + ": not a directory");
  return n->entries;
}

}  // namespace qs::apptree
