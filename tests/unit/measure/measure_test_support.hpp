#pragma once
// Helpers of the measurement tests: captured outputs, free loopback ports, iperf3 servers on
// loopback, the programs a test left running, and a small HTTPS server.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace agent::measure {

// The content of a captured output under tests/fakes/measure.
std::string ReadFixture(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// An iperf3 server on 127.0.0.1 at a free port, in its own process group; ready once built.
class Iperf3Server {
public:
  explicit Iperf3Server(bool oneShot = false);
  int port() const { return port_; }
  std::string Output() const { return proc_->Out(); }

private:
  int port_;
  std::unique_ptr<test::Process> proc_;
};

// Direct children of this process running the program (by its name), optionally with an
// argument; used to show that no measurement program outlives its run.
int ChildCount(const std::string& comm, const std::string& withArg = "");

// One request as the HTTPS test server received it.
struct ReceivedRequest {
  std::string Method;
  std::string Target;
  std::string ContentType;
  std::string Body;
};

// A blocking HTTPS/1.1 server on 127.0.0.1 with a fresh self-signed certificate. Each request
// is answered by the handler with a status and a body; connections are served one at a time.
class HttpsTestServer {
public:
  struct Answer {
    int Status = 200;
    std::string Body;
  };
  using Handler = std::function<Answer(const ReceivedRequest&)>;

  explicit HttpsTestServer(Handler handler);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  int port() const { return port_; }
  std::vector<ReceivedRequest> Requests() const;
  // True once Stop began: handlers that hold an answer back wait for this.
  bool Stopping() const;

private:
  void serve();
  struct Tls;
  std::unique_ptr<Tls> tls_;
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_; // guarded by mu_
  bool stopping_ = false;                 // guarded by mu_
  std::thread thread_;
};

} // namespace agent::measure
