#pragma once
// A WebSocket connection as the socket client manager uses it. The engine's implementation lets
// one thread read while another writes; writes are serialised by the caller.
#include <chrono>
#include <string>

#include "core/error.hpp"
#include "core/result.hpp"

namespace agent::web {

class WsConnection {
public:
  virtual ~WsConnection() = default;
  // Sends one text frame; blocks until written or failed.
  virtual Error WriteText(const std::string& text) = 0;
  // Waits for the next message from the peer; an error once the connection is closed or broken.
  virtual Result<std::string> Read() = 0;
  // Sends a close frame with a status code and reason, giving up after the deadline.
  virtual Error WriteClose(int code, const std::string& reason,
                           std::chrono::milliseconds deadline) = 0;
  // Closes the connection at once; a blocked Read returns with an error.
  virtual void Close() = 0;
  virtual std::string RemoteAddress() const = 0;
};

} // namespace agent::web
