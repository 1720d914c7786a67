#pragma once
// The HTTP/1.1 engine: one listening port, plain or TLS 1.2+, keep-alive, a request body limit,
// and WebSocket upgrades. Requests are handed to the application function on worker threads
// that may block (child processes, databases, long scripts) without holding up other
// connections or WebSocket writers; an optional fast function answers what it can (static files
// from memory) on the network threads first. Thread-safe.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "web/http.hpp"

namespace agent::web {

struct ServerOptions {
  std::string address = "0.0.0.0"; // IPv4 only
  int port = 0;                    // 0: any free port (tests)
  bool secure = false;
  std::string certFile; // PEM certificate, when secure
  std::string keyFile;  // PEM private key, when secure
  size_t bodyLimit = 20 * 1024 * 1024; // larger bodies are answered 413
};

// Answers one request; runs on a worker thread.
using AppFunc = std::function<void(Request&, Response&)>;
// Tried first for every request, on the network threads, so it must never block: returns true
// when it has answered the request (static files from memory, say); false passes the request,
// untouched, to the application function on a worker. An exception counts as false.
using FastFunc = std::function<bool(const Request&, Response&)>;

class HttpServer {
public:
  virtual ~HttpServer() = default;
  // Serves until Shutdown; returns the failure that ended serving, if any.
  virtual Error Serve() = 0;
  // Stops accepting, lets requests in progress finish and closes idle connections; Serve then
  // returns once every connection has ended. WebSocket sessions end when their connection is
  // closed by the application (the socket client manager closes them on reset): Serve waits for
  // them. Destroy the server only after Serve has returned (or when it never ran).
  virtual void Shutdown() = 0;
  // The port actually bound.
  virtual int Port() const = 0;
};

// Binds and listens. Errors: the TLS files cannot be loaded, or the address cannot be bound
// (the text of the system's error).
Result<std::unique_ptr<HttpServer>> ListenHttp(const ServerOptions& options, AppFunc app,
                                               FastFunc fast = nullptr);

} // namespace agent::web
