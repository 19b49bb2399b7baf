/*
 * Answers a request for a compiled-in file or folder by filling a Reply. serveFiles first
 * redirects URLs that are not in their canonical form, then hands a file or a folder's index to
 * serveContent, and a folder without an index to listFolder. serveContent picks the type, lets
 * parseRanges judge the Range header, and chooses between a 416, the whole file, one slice or a
 * multipart body. Whole files and single slices stay views into the tree's data, which must
 * therefore outlive the sending; the other bodies are owned by the Reply. The only mutable state
 * shared between calls is the atomic counter in boundary().
 */
#include "static-files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "request-parsing.h"

namespace qs::http {

namespace {

struct Type {
  std::string_view ext;
  std::string_view type;
};

// Types by extension (lower case), as browsers and the page expect them.
constexpr Type kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

// A small content sniffer for files whose extension is unknown (after the WHATWG
// algorithm: markup, a few binary signatures, then text or binary).
std::string_view sniff(std::string_view data) {
  // Only the first 512 bytes decide, so a control byte further on does not change the type.
  data = data.substr(0, 512);
  std::size_t i = 0;
  while (i < data.size() &&
         (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r' || data[i] == '\f'))
    ++i;
  std::string_view rest = data.substr(i);
  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (auto tag : kHtml) {
    // The tag must be followed by a space or ">", so "<B" does not match "<Bogus>". A tag that
    // ends the data does not count either.
    if (startsWithFold(rest, tag) && rest.size() > tag.size() && (rest[tag.size()] == ' ' || rest[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (rest.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  // Binary signatures are compared with `data`, not `rest`, because they must sit at offset 0;
  // only markup may follow white space.
  if (data.substr(0, 5) == "%PDF-") return "application/pdf";
  if (data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (data.substr(0, 6) == "GIF87a" || data.substr(0, 6) == "GIF89a") return "image/gif";
  if (data.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") return "image/webp";
  // The explicit length is needed: the literal begins with a NUL, at which a plain conversion
  // would stop, giving an empty view.
  if (data.substr(0, 4) == std::string_view("\0asm", 4)) return "application/wasm";
  if (data.substr(0, 4) == std::string_view("wOFF", 4)) return "font/woff";
  if (data.substr(0, 4) == std::string_view("wOF2", 4)) return "font/woff2";
  if (data.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return "application/zip";
  if (data.substr(0, 3) == "\x1f\x8b\x08") return "application/x-gzip";
  // Tab, line feed, form feed, carriage return and escape pass as text, as do bytes from 0x80 up,
  // so UTF-8 stays text. Empty data also ends as text/plain.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Quotes are escaped too, because the result is also placed inside double-quoted href attributes.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string contentRange(const Range& r, std::uint64_t size) {
  // The last position is inclusive, so the length must be at least 1, which parseRanges ensures.
  // Start 900, length 100 of 1000 bytes gives "bytes 900-999/1000".
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" + std::to_string(size);
}

std::string boundary() {
  static std::atomic<std::uint64_t> counter{0};
  // The counter separates calls that read the same clock value, and is atomic because several I/O
  // threads may get here at once.
  std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (int round = 0; round < 2; ++round) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    // Fifteen digits from each of two rounds give a boundary of 30 characters.
    for (int i = 0; i < 15; ++i) out += hex[(x >> (i * 4)) & 15];
  }
  return out;
}

void serveContent(std::string_view data, std::string_view name, const Request& r, Reply& reply) {
  std::string_view type = contentType(name, data);
  std::uint64_t size = data.size();
  std::vector<Range> ranges;
  RangeResult rr = RangeResult::none;
  // With no validator of ours, any If-Range condition fails: the whole file is sent.
  if (auto range = r.header.get("Range"); range && !r.header.has("If-Range")) rr = parseRanges(*range, size, ranges);
  // An empty file can satisfy no range, so it is sent whole with 200 instead of being refused with
  // 416.
  if (rr == RangeResult::noOverlap && size == 0) rr = RangeResult::none;
  if (rr == RangeResult::invalid || rr == RangeResult::noOverlap) {
    reply.header.set("Content-Range", "bytes */" + std::to_string(size));
    ReplyWriter w(reply);
    errorReply(w, 416, "Requested range not satisfiable.");
    return;
  }
  if (rr == RangeResult::ok) {
    std::uint64_t sum = 0;
    for (const auto& x : ranges) sum += x.length;
    // This keeps the multipart data from outgrowing the file. For 100 bytes, "0-99,0-0" asks for
    // 101 and gets the whole file.
    if (sum > size) rr = RangeResult::none;  // overlapping ranges asking for more than the file: ignored
  }
  reply.header.set("Accept-Ranges", "bytes");
  if (rr != RangeResult::ok) {
    reply.status = 200;
    reply.header.set("Content-Type", type);
    reply.setStaticBody(data, true);
    return;
  }
  reply.status = 206;
  if (ranges.size() == 1) {
    const Range& x = ranges[0];
    reply.header.set("Content-Type", type);
    reply.header.set("Content-Range", contentRange(x, size));
    // The whole-file flag stays false here: the view is a slice, and the server must not keep it
    // as a copy of the full file.
    reply.setStaticBody(data.substr(static_cast<std::size_t>(x.start), static_cast<std::size_t>(x.length)));
    return;
  }
  std::string b = boundary();
  std::string body;
  bool first = true;
  for (const auto& x : ranges) {
    // The line break before a delimiter belongs to the delimiter, not to the preceding part's
    // bytes, so the first one goes without it.
    body += first ? "--" : "\r\n--";
    first = false;
    body += b;
    body += "\r\nContent-Range: " + contentRange(x, size) + "\r\nContent-Type: ";
    body += type;
    body += "\r\n\r\n";
    body.append(data.substr(static_cast<std::size_t>(x.start), static_cast<std::size_t>(x.length)));
  }
  body += "\r\n--" + b + "--\r\n";
  reply.header.set("Content-Type", "multipart/byteranges; boundary=" + b);
  // Part headers sit between the slices, so the bytes are copied into an owned body, and isStatic
  // must be false for bodyView() to pick it.
  reply.body = std::move(body);
  reply.isStatic = false;
}

void listFolder(const apptree::Node& dir, Reply& reply) {
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : dir.entries) {  // already sorted by name
    std::string name = e.name + (e.isDir ? "/" : "");
    // Links are relative to the folder, which works because serveFiles lists it only under a URL
    // ending in "/". The "/" on subfolders saves the visitor a redirect.
    std::string href = pathEscape(name);
    if (name.find(':') != std::string::npos) href = "./" + href;  // never read as a scheme
    body += "<a href=\"" + htmlEscape(href) + "\">" + htmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  reply.status = 200;
  reply.header.set("Content-Type", "text/html; charset=utf-8");
  reply.body = std::move(body);
  reply.isStatic = false;
}

void notFound(Reply& reply) {
  ReplyWriter w(reply);
  errorReply(w, 404, "404 page not found");
}

}  // namespace

std::string_view contentType(std::string_view name, std::string_view data) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // A dot before the last "/" belongs to a folder name, so "v1.2/README" has no extension and is
  // sniffed. Only the last extension counts: "a.tar.gz" is looked up as ".gz".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = name.substr(dot);
    for (const auto& t : kTypes)
      if (equalFold(t.ext, ext)) return t.type;
  }
  return sniff(data);
}

std::string pathEscape(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '!' || c == '$' ||
                c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
                c == '=' || c == ':' || c == '@';
    // isalnum depends on the locale, so bytes from 0x80 up are always escaped. "%" is escaped as
    // well, so the input must be a decoded path: "a%20" would become "a%2520".
    if (keep && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Call this after pathEscape, as the callers here do; the other way round the "?" would turn into
// "%3F". The query is appended as it stands.
std::string withQuery(std::string location, const Request& r) {
  if (!r.rawQuery.empty()) {
    location += '?';
    location += r.rawQuery;
  }
  return location;
}

void redirect(Reply& reply, std::string location) {
  reply.status = 301;
  reply.header.set("Location", location);
  reply.header.set("Content-Type", "text/html; charset=utf-8");
  reply.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n";
  reply.isStatic = false;
}

void serveFiles(const apptree::FileTree& tree, std::string_view urlBase, const Request& r, Reply& reply) {
  std::string_view path = r.path;
  if (path.empty() || path[0] != '/') return notFound(reply);
  static constexpr std::string_view kIndex = "/index.html";
  if (path.size() >= kIndex.size() && path.substr(path.size() - kIndex.size()) == kIndex) {
    std::string to(urlBase);
    // Dropping 10 of the 11 characters turns "/docs/index.html" into "/docs/". The redirect is
    // sent before any lookup, so a missing folder gives its 404 on the next request.
    to += path.substr(0, path.size() - (kIndex.size() - 1));  // keeps the "/"
    return redirect(reply, withQuery(pathEscape(to), r));
  }
  std::string_view rel = path.substr(1);
  bool slash = !rel.empty() && rel.back() == '/';
  if (slash) rel.remove_suffix(1);
  const apptree::Node* node = tree.lookup(rel);
  if (!node) return notFound(reply);
  if (node->isDir) {
    // Without the final "/", a browser would resolve the page's relative links against the parent
    // folder.
    if (!path.empty() && path.back() != '/') {
      std::string to(urlBase);
      to += path;
      to += '/';
      return redirect(reply, withQuery(pathEscape(to), r));
    }
    std::string indexPath = rel.empty() ? std::string("index.html") : std::string(rel) + "/index.html";
    if (const apptree::Node* index = tree.lookup(indexPath); index && !index->isDir)
      return serveContent(index->data, "index.html", r, reply);
    return listFolder(*node, reply);
  }
  // A file loses its final "/" while a folder gains one, so the two redirects cannot send a client
  // back and forth.
  if (slash) {
    std::string to(urlBase);
    to += path.substr(0, path.size() - 1);
    return redirect(reply, withQuery(pathEscape(to), r));
  }
  auto cut = rel.rfind('/');
  std::string_view name = cut == std::string_view::npos ? rel : rel.substr(cut + 1);
  serveContent(node->data, name, r, reply);
}

}  // namespace qs::http
