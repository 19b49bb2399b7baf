// The static file handler over the compiled-in app tree: index files, redirects for
// "/index.html" and folders, generated folder listings, content types, HEAD and byte
// ranges. It answers at once (on a server I/O thread) with a Reply; file bytes are
// referenced, not copied.
#pragma once

#include <string>
#include <string_view>

#include "app-tree.h"
#include "http-server.h"

namespace qs::http {

// Answers `r` from `tree`. `r.path` is the path below the tree's root ("/" + the rest);
// `urlBase` is the request path at which the root is served, without its final "/"
// (redirects are absolute paths under it).
void serveFiles(const apptree::FileTree& tree, std::string_view urlBase, const Request& r, Reply& reply);

// The Content-Type of a file, from its name's extension or else from its first bytes.
std::string_view contentType(std::string_view name, std::string_view data);

// Escapes a path for a URL: everything but unreserved characters, sub-delimiters,
// ":", "@" and "/" as %XX.
std::string pathEscape(std::string_view path);

// `location` followed by the request's query, if it has one.
std::string withQuery(std::string location, const Request& r);

// A 301 answer to `location` (an escaped path, with its query), with a small HTML body.
void redirect(Reply& reply, std::string location);

}  // namespace qs::http
