// The studio server: openStudio, the request gate, the route table and studio.close().
#include "studio.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app-tree.h"
#include "recovery.h"
#include "static-files.h"
#include "http-server.h"
#include "request-parsing.h"
#include "startup-trace.h"
#include "system.h"

namespace qs {

namespace {

constexpr std::size_t kPrefixBytes = 24;

// Everything the gate needs; immutable once the studio is open.
struct StudioState {
  std::string prefix;         // "/" + 48 hex digits + "/"
  std::string host;           // "127.0.0.1:port"
  std::string origin;         // "http://" + host
  std::string servicePrefix;  // prefix + "service/"
  std::shared_ptr<const apptree::FileTree> files;
  std::shared_ptr<AccountConnection> accounts;
  std::shared_ptr<RecoveryStore> recovery;  // this studio's slot, held until close
  http::Handler service;
  std::string modulePreloads;  // the page's Link header
  std::function<void(const char*)> onStage;
  std::atomic<bool> pageRequested{false};
};

void answer(http::Reply& reply, int status, std::string_view message) {
  http::ReplyWriter w(reply);
  http::errorReply(w, status, message);
}

// The modules a module imports statically, by their names in its own folder: every
// `from "./NAME.js"` and `import "./NAME.js"`. A module loaded with import("./NAME.js") is
// not among them: the page loads it when it is first used.
std::vector<std::string> staticImports(std::string_view code) {
  std::vector<std::string> names;
  for (std::string_view lead : {"from \"./", "import \"./"}) {
    for (std::size_t at = code.find(lead); at != std::string_view::npos; at = code.find(lead, at + 1)) {
      const std::size_t begin = at + lead.size(), end = code.find('"', begin);
      if (end == std::string_view::npos) break;
      std::string_view name = code.substr(begin, end - begin);
      if (name.ends_with(".js") && name.find('/') == std::string_view::npos) names.emplace_back(name);
    }
  }
  return names;
}

// The page's modules as a Link header of modulepreload hints, so that the browser asks for
// all of them as soon as the page arrives rather than finding each one only once its
// importer has arrived and been parsed (three.core.min.js after three.module.min.js after
// builder.js). The deepest, three.js, comes first; then builder.js and what it imports
// statically, in name order. A hinted module is parsed at once, so the modules the page
// loads later with import() (and version.js) are left out.
std::string modulePreloads(const apptree::FileTree& files) {
  std::string link;
  auto hint = [&link](std::string_view path) {
    if (!link.empty()) link += ", ";
    link.append("<./").append(path).append(">; rel=modulepreload");
  };
  if (auto vendor = files.list("vendor"); !vendor.err)
    for (const apptree::Entry& e : vendor.value)
      if (!e.isDir && e.name.ends_with(".js")) hint("vendor/" + e.name);
  std::set<std::string> found;
  std::vector<std::string> queue{"builder.js"};
  while (!queue.empty()) {
    std::string name = std::move(queue.back());
    queue.pop_back();
    const apptree::Node* node = files.lookup(name);
    if (!node || node->isDir || !found.insert(name).second) continue;
    for (std::string& next : staticImports(node->data)) queue.push_back(std::move(next));
  }
  for (const std::string& name : found) hint(name);
  return link;
}

// requestGate: the server's only handler. Answers at once, or hands a service call
// (with the prefix removed from its path) to the service handler.
http::Handler requestGate(const std::shared_ptr<StudioState>& s, http::Request& r, http::Reply& reply) {
  // 1. The Host header must name this server exactly, and so must the authority of an
  // absolute-form target.
  if (r.header.get("Host").value_or("") != s->host || (r.authority && *r.authority != s->host)) {
    answer(reply, 403, "Request denied.");
    return nullptr;
  }
  // 2. Refuse what a browser marks as cross-site.
  for (const auto& [name, value] : r.header.all()) {
    if (value == "cross-site" && http::equalFold(name, "Sec-Fetch-Site")) {
      answer(reply, 403, "Request denied.");
      return nullptr;
    }
  }
  // 3. The security headers of every answer that passes.
  reply.header.set("Cache-Control", "no-store");
  reply.header.add("Referrer-Policy", "no-referrer");
  reply.header.add("X-Content-Type-Options", "nosniff");
  reply.header.add("X-Frame-Options", "DENY");
  // 4. Only GET and HEAD outside the service paths.
  if (!r.path.starts_with(s->servicePrefix) && r.method != "GET" && r.method != "HEAD") {
    answer(reply, 405, "Method not allowed.");
    return nullptr;
  }
  // 5. Route: cleaned paths first, then the longest matching prefix.
  if (!http::isCleanPath(r.path)) {
    if (std::string clean = http::cleanPath(r.path); clean != r.path) {
      http::redirect(reply, http::withQuery(http::pathEscape(clean), r));
      return nullptr;
    }
  }
  std::string_view path = r.path;
  std::string_view prefixNoSlash = std::string_view(s->prefix).substr(0, s->prefix.size() - 1);
  std::string_view serviceNoSlash = std::string_view(s->servicePrefix).substr(0, s->servicePrefix.size() - 1);
  if (path == prefixNoSlash || path == serviceNoSlash) {
    http::redirect(reply, http::withQuery(http::pathEscape(std::string(path) + "/"), r));
    return nullptr;
  }
  if (path.starts_with(s->servicePrefix)) {
    r.path = std::string(path.substr(serviceNoSlash.size()));
    // Calls that need no thread of their own are answered on the connection's event loop.
    if (r.path != "/preferences" && serviceCallAllowed(s->origin, r))
      if ((reply.async = s->accounts->asyncRoute(r))) return nullptr;
    return [s](http::ResponseWriter& w, http::Request& req) { s->service(w, req); };
  }
  if (path.starts_with(s->prefix)) {
    if (s->onStage && path.size() == s->prefix.size() && r.method == "GET" && !s->pageRequested.exchange(true))
      s->onStage(kStagePageRequested);
    if (path.size() == s->prefix.size() && !s->modulePreloads.empty()) reply.header.add("Link", s->modulePreloads);
    r.path = std::string(path.substr(prefixNoSlash.size()));
    http::serveFiles(*s->files, prefixNoSlash, r, reply);
    return nullptr;
  }
  answer(reply, 404, "404 page not found");
  return nullptr;
}

class StudioImpl final : public Studio {
 public:
  StudioImpl(std::shared_ptr<http::Server> server, std::shared_ptr<StudioState> state)
      : server_(std::move(server)), state_(std::move(state)) {}
  ~StudioImpl() override { close(); }

  void close() override {
    if (closed_) return;
    closed_ = true;
    server_->close();
    state_->accounts->close();
    closeRecovery(*state_->recovery);
  }

 private:
  std::shared_ptr<http::Server> server_;
  std::shared_ptr<StudioState> state_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Studio>> openStudio(const std::string& dataFolder, const StudioOptions& options) {
  // 1. The data folder, owner only.
  if (Error e = platform::makePrivateFolder(dataFolder)) return e;
  if (options.onStage) options.onStage(kStageDataFolderReady);

  // 2. The account connection, signed out.
  std::shared_ptr<AccountConnection> accounts = std::make_unique<AccountConnection>(
      options.siteOrigin, newHttpsClient(ClientOptions{std::chrono::seconds(10), options.caFile}));

  // 3. The loopback listener; the system chooses the port.
  auto listened = http::Server::listen("127.0.0.1", 0);
  if (!listened) return listened.err;
  std::shared_ptr<http::Server> server = std::move(listened.value);

  // 4. The app files.
  auto files = apptree::FileTree::open("app");
  if (!files) {
    server->close();
    return files.err;
  }

  // 5. The secret prefix, the host and the origin.
  unsigned char random[kPrefixBytes];
  if (Error e = platform::secureRandom(random, sizeof random)) {
    server->close();
    return e;
  }
  static const char* hex = "0123456789abcdef";
  auto state = std::make_shared<StudioState>();
  state->prefix = "/";
  for (unsigned char b : random) {
    state->prefix += hex[b >> 4];
    state->prefix += hex[b & 15];
  }
  state->prefix += "/";
  state->host = server->address();
  state->origin = "http://" + state->host;

  // 6. The route table.
  state->servicePrefix = state->prefix + "service/";
  state->files = std::move(files.value);
  state->modulePreloads = modulePreloads(*state->files);
  state->accounts = accounts;
  state->recovery = openRecovery(dataFolder);
  state->service = serviceHandler(state->origin, dataFolder, *accounts, state->recovery);
  state->onStage = options.onStage;

  // 7, 8. Serve with the gate and the time-outs, on threads of the server's own.
  http::ServerOptions serverOptions;
  serverOptions.headerTimeout = std::chrono::seconds(5);
  serverOptions.readTimeout = std::chrono::seconds(15);
  serverOptions.writeTimeout = std::chrono::seconds(20);
  // Many connections from another local process must take neither every descriptor nor
  // every place: the limit rises to what the system allows, and the server keeps well
  // below it, closing the longest-idle connection first.
  if (std::uint64_t openFiles = platform::raiseOpenFileLimit())
    serverOptions.maxConnections =
        std::size_t(std::clamp<std::uint64_t>(openFiles / 2, 16, serverOptions.maxConnections));
  server->serve([state](http::Request& r, http::Reply& reply) { return requestGate(state, r, reply); }, serverOptions);
  if (options.onStage) options.onStage(kStageServerListening);

  // 9. The studio.
  auto studio = std::make_unique<StudioImpl>(server, state);
  studio->url = state->origin + state->prefix;
  return std::unique_ptr<Studio>(std::move(studio));
}

}  // namespace qs
