// Window code shared by the platforms: diagnostic lines and the web-message handler.
#include "webview.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

namespace qs {

// The line is built whole before the lock is taken, so the mutex covers just the write and flush
// and lines from several threads do not mix.
void logLine(const std::string& text) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp + text + "\n";
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void fatal(const std::string& text) {
  logLine(text);
  // _Exit runs no destructors or atexit handlers and need not flush stdio; logLine has already
  // flushed its line.
  std::_Exit(1);
}

std::string rpcResolveNullScript(long long id) {
  // For id 7 this resolves window._rpc[7] and then clears that entry.
  std::string n = std::to_string(id);
  return "window._rpc[" + n + "].resolve(null); window._rpc[" + n + "] = undefined";
}

namespace {

struct RpcMessage {
  long long id = 0;
  std::string method;
  nlohmann::json params;
};

Result<RpcMessage> parseRpcMessage(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::make("not JSON");
  if (!doc.is_object()) return Error::make("not a JSON object");
  RpcMessage m;
  auto id = doc.find("id");
  if (id == doc.end()) return Error::make("no \"id\"");
  if (!id->is_number_integer()) {
    // The replace handler keeps dump from throwing on invalid UTF-8.
    std::string shown = id->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
    return Error::make("\"id\" is not an integer: " + shown);
  }
  // The JSON library stores non-negative integers as unsigned, so 9223372036854775808 passes the
  // integer check yet does not fit the signed id.
  if (id->is_number_unsigned() && id->get<unsigned long long>() > 0x7fffffffffffffffULL)
    return Error::make("\"id\" is out of range");
  m.id = id->get<long long>();
  auto method = doc.find("method");
  if (method == doc.end() || !method->is_string()) return Error::make("\"method\" is not a text");
  m.method = method->get<std::string>();
  auto params = doc.find("params");
  if (params != doc.end() && !params->is_null() && !params->is_array()) return Error::make("\"params\" is not a list");
  // Absent and null params both leave m.params null.
  if (params != doc.end()) m.params = *params;
  return m;
}

}  // namespace

void msgcb(WebView& window, const std::string& message) {
  Result<RpcMessage> call = parseRpcMessage(message);
  if (call.err) {
    logLine("invalid RPC message: " + call.err.message());
    return;
  }
  // No functions are bound: every call resolves with null.
  std::string script = rpcResolveNullScript(call.value.id);
  WebView* w = &window;
  // The script is captured by value because the queued function may run after msgcb has returned.
  window.Dispatch([w, script] { w->Eval(script); });
}

}  // namespace qs
