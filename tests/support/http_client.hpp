#pragma once
// Small HTTP and WebSocket clients for tests of the web layer: plain or TLS, certificates not
// verified. They do not expose any network library's types.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace agent::test {

struct HttpReply {
  long status = 0;   // 0 when the request failed
  std::string error; // the transfer's error text when it failed
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers; // as received
  long newConnections = 0; // connections opened for this request (0: an open one was reused)
  int localPort = 0;       // the client's port of the connection used

  // The first header of that name, ignoring letter case; "" if none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One libcurl handle: requests made through the same client reuse its open connection.
// Not thread-safe; use one per thread.
class HttpClient {
public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // headers are whole lines ("Name: value"); "Expect:" removes curl's default.
  HttpReply Request(const std::string& method, const std::string& url, const std::string& body = "",
                    const std::vector<std::string>& headers = {});
  HttpReply Get(const std::string& url, const std::vector<std::string>& headers = {}) {
    return Request("GET", url, "", headers);
  }

private:
  void* curl_;
};

// A blocking WebSocket client.
class WsClient {
public:
  virtual ~WsClient() = default;
  // Connects to host:port and upgrades at target ("/ws?token=...").
  static Result<std::unique_ptr<WsClient>> Connect(const std::string& host, int port,
                                                   const std::string& target, bool secure);

  virtual Error WriteText(const std::string& text) = 0;
  // The next message; an error once the connection is closed (see CloseCode/CloseReason).
  virtual Result<std::string> Read() = 0;
  // Sends a normal close frame and waits for the answer.
  virtual Error Close() = 0;
  // The code and reason of the close frame received from the server (0 and "" if none).
  virtual int CloseCode() const = 0;
  virtual std::string CloseReason() const = 0;
};

} // namespace agent::test
