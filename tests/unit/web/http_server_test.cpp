#include "web/http_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/test_support.hpp"
#include "web/http_server_internal.hpp"
#include "web/ws_connection.hpp"

namespace agent::web {
namespace {

using test::HttpClient;
using test::HttpReply;
using test::TempDir;
using test::WaitUntil;
using test::WsClient;
using namespace std::chrono_literals;

// A latch that handlers wait on until the test opens it.
class Gate {
public:
  void Wait() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.wait(lk, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard lk(mu_);
    return waiting_;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// A throwaway self-signed certificate, made once for the test binary.
struct TestCert {
  TempDir dir;
  std::string cert = dir.Join("server.crt");
  std::string key = dir.Join("server.key");
  TestCert() {
    auto r = test::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=localhost"});
    if (r.exitCode != 0) ADD_FAILURE() << "openssl: " << r.err;
  }
};
const TestCert& Cert() {
  static TestCert c;
  return c;
}

// A server on a loopback port, serving on a thread of its own until Stop or destruction.
class RunningServer {
public:
  explicit RunningServer(AppFunc app, bool secure = false, FastFunc fast = nullptr) {
    ServerOptions o;
    o.address = "127.0.0.1";
    o.secure = secure;
    if (secure) {
      o.certFile = Cert().cert;
      o.keyFile = Cert().key;
    }
    auto r = ListenHttp(o, std::move(app), std::move(fast));
    if (!r) {
      ADD_FAILURE() << "listen: " << r.error().Text();
      return;
    }
    server_ = std::move(*r);
    secure_ = secure;
    thread_ = std::thread([this] {
      Error err = server_->Serve();
      std::lock_guard lk(mu_);
      served_ = err;
      done_ = true;
    });
  }
  ~RunningServer() { Stop(); }

  HttpServer& server() { return *server_; }
  int Port() const { return server_->Port(); }
  std::string Url(const std::string& target) const {
    return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port()) +
           target;
  }
  bool Done() {
    std::lock_guard lk(mu_);
    return done_;
  }
  Error Served() {
    std::lock_guard lk(mu_);
    return served_;
  }
  // Shuts down and waits for Serve to return.
  void Stop() {
    if (!thread_.joinable()) return;
    server_->Shutdown();
    EXPECT_TRUE(WaitUntil([this] { return Done(); })) << "Serve did not return";
    thread_.join();
  }

private:
  std::unique_ptr<HttpServer> server_;
  bool secure_ = false;
  std::thread thread_;
  std::mutex mu_;
  bool done_ = false;
  Error served_;
};

// ---------------------------------------------------------------------------------------------

class HttpServerTlsTest : public testing::TestWithParam<bool> {};

TEST_P(HttpServerTlsTest, PassesRequestsAndWritesAnswers) {
  const bool secure = GetParam();
  TempDir dir;
  const std::string fileContent(100 * 1024 + 7, 'f');
  const std::string filePath = dir.Write("page.html", fileContent);

  std::mutex mu;
  Request seen; // the last request the application saw
  std::atomic<int> calls = 0;
  RunningServer srv(
      [&](Request& req, Response& res) {
        ++calls;
        {
          std::lock_guard lk(mu);
          seen = req;
        }
        if (req.path == "/file") {
          res.filePath = filePath;
          res.headers.emplace_back("Content-Type", "text/html");
        } else if (req.path == "/gone") {
          res.filePath = dir.Join("missing.html");
        } else if (req.path == "/throw") {
          throw std::runtime_error("boom");
        } else if (req.path == "/empty") {
          res.status = 204;
          res.body = "dropped";
        } else {
          res.status = 201;
          res.headers.emplace_back("Content-Type", "text/plain");
          res.headers.emplace_back("X-Reply", "yes\r\nInjected: 1");
          res.body = "ok:" + req.body;
        }
      },
      secure);

  HttpClient client;
  HttpReply r = client.Request("PUT", srv.Url("/dir/a%20b%2Fc?x=1&y=%20"), "payload",
                               {"X-First: 1", "X-Second: 2"});
  ASSERT_EQ(r.status, 201) << r.error;
  EXPECT_EQ(r.body, "ok:payload");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.Header("Content-Length"), "10");
  EXPECT_EQ(r.Header("X-Reply"), "yes  Injected: 1");
  EXPECT_FALSE(r.HasHeader("Injected"));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/dir/a%20b%2Fc?x=1&y=%20");
    EXPECT_EQ(seen.path, "/dir/a b/c");
    EXPECT_EQ(seen.rawQuery, "x=1&y=%20");
    EXPECT_EQ(seen.body, "payload");
    EXPECT_EQ(seen.secure, secure);
    EXPECT_EQ(seen.remoteAddress, "127.0.0.1:" + std::to_string(r.localPort));
    std::vector<std::string> names;
    for (const auto& [n, v] : seen.headers)
      names.push_back(n);
    auto first = std::find(names.begin(), names.end(), "X-First");
    auto second = std::find(names.begin(), names.end(), "X-Second");
    ASSERT_NE(first, names.end());
    EXPECT_EQ(second, first + 1);
  }

  struct Case {
    std::string method, target;
    long status;
    std::string body;          // expected body
    std::string contentLength; // expected Content-Length ("-": none)
  };
  const std::string fileLen = std::to_string(fileContent.size());
  const std::vector<Case> cases = {
      {"GET", "/file", 200, fileContent, fileLen},
      {"HEAD", "/file", 200, "", fileLen},
      {"HEAD", "/plain", 201, "", "3"},
      {"GET", "/gone", 404, "Not Found", "9"},
      {"GET", "/throw", 500, "boom", "4"},
      {"GET", "/empty", 204, "", "-"},
      {"GET", "/a%zz", 400, "Bad Request", "11"},
      {"GET", "/a%00b", 400, "Bad Request", "11"},
      {"GET", "/a%2", 400, "Bad Request", "11"},
  };
  const int before = calls;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply reply = client.Request(c.method, srv.Url(c.target));
    EXPECT_EQ(reply.status, c.status) << reply.error;
    EXPECT_EQ(reply.body, c.body);
    if (c.contentLength == "-") {
      EXPECT_FALSE(reply.HasHeader("Content-Length"));
    } else {
      EXPECT_EQ(reply.Header("Content-Length"), c.contentLength);
    }
    EXPECT_EQ(reply.newConnections, 0) << "the connection should stay open";
  }
  EXPECT_EQ(calls - before, 6) << "malformed paths never reach the application";
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpServerTlsTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(HttpServerTest, KeepsConnectionsAliveUntilAskedToClose) {
  std::mutex mu;
  std::vector<std::string> peers;
  RunningServer srv([&](Request& req, Response& res) {
    std::lock_guard lk(mu);
    peers.push_back(req.remoteAddress);
    res.body = "x";
  });
  HttpClient client;
  struct Step {
    std::vector<std::string> headers;
    long newConnections;
    bool closeAnswered;
  };
  const std::vector<Step> steps = {
      {{}, 1, false},
      {{}, 0, false},
      {{"Connection: close"}, 0, true},
      {{}, 1, false},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    HttpReply r = client.Get(srv.Url("/"), steps[i].headers);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.newConnections, steps[i].newConnections);
    EXPECT_EQ(r.Header("Connection") == "close", steps[i].closeAnswered);
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(peers.size(), 4u);
  EXPECT_EQ(peers[0], peers[1]);
  EXPECT_EQ(peers[1], peers[2]);
  EXPECT_NE(peers[2], peers[3]);
}

TEST(HttpServerTest, FastFunctionAnswersFirstAndPassesTheRestUntouched) {
  std::atomic<int> appCalls{0};
  RunningServer srv(
      [&](Request& req, Response& res) {
        ++appCalls;
        res.body = "app " + req.path;
      },
      false,
      [](const Request& req, Response& res) {
        // What a declined attempt leaves in res must not reach the answer.
        res.SetHeader("X-Fast", "1");
        res.body = "partial";
        if (req.path == "/throw") throw std::runtime_error("fast failed");
        if (req.path != "/fast" || req.method == "POST") return false;
        res.status = 201;
        res.Send(201, "text/plain", "fast");
        return true;
      });
  struct Case {
    std::string method, path;
    long status;
    std::string body;
    bool fastHeader;
    int appCalls; // the application's calls so far
  };
  const std::vector<Case> cases = {
      {"GET", "/fast", 201, "fast", true, 0},
      {"HEAD", "/fast", 201, "", true, 0},
      {"POST", "/fast", 200, "app /fast", false, 1},
      {"GET", "/other", 200, "app /other", false, 2},
      {"GET", "/throw", 200, "app /throw", false, 3},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpReply r = client.Request(c.method, srv.Url(c.path), c.method == "POST" ? "x" : "");
    ASSERT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("X-Fast") == "1", c.fastHeader);
    if (c.method == "HEAD") {
      EXPECT_EQ(r.Header("Content-Length"), "4");
    }
    EXPECT_EQ(appCalls.load(), c.appCalls);
  }
}

TEST(HttpServerTest, LimitsBodyAndHeaderSizes) {
  constexpr size_t kLimit = 20 * 1024 * 1024;
  RunningServer srv(
      [](Request& req, Response& res) { res.body = std::to_string(req.body.size()); });
  const std::string atLimit(kLimit, 'b');
  const std::string over(21 * 1024 * 1024, 'b');
  const std::string oneOver(kLimit + 1, 'b');
  struct Case {
    std::string name;
    const std::string* body;
    std::vector<std::string> headers;
    long status;
    std::string answer;
  };
  const std::string bigHeader = "X-Big: " + std::string(70 * 1024, 'h');
  const std::vector<Case> cases = {
      {"exactly the limit", &atLimit, {}, 200, std::to_string(kLimit)},
      {"one byte over, 100-continue", &oneOver, {}, 413, "Request Entity Too Large"},
      {"21 MiB without 100-continue", &over, {"Expect:"}, 413, "Request Entity Too Large"},
      {"21 MiB chunked", &over, {"Transfer-Encoding: chunked"}, 413, "Request Entity Too Large"},
      {"70 KiB header", &atLimit, {bigHeader}, 431, "Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client;
    HttpReply r = client.Request("POST", srv.Url("/upload"), *c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.answer);
    // A refused request closes its connection; an accepted one keeps it.
    HttpReply next = client.Get(srv.Url("/next"));
    EXPECT_EQ(next.status, 200) << next.error;
    EXPECT_EQ(next.newConnections, c.status == 200 ? 0 : 1);
  }
}

TEST(HttpServerTest, BlockedHandlerDoesNotStallOtherConnections) {
  Gate gate;
  RunningServer srv([&](Request& req, Response& res) {
    if (req.path == "/block") gate.Wait();
    res.body = req.path;
  });
  auto blocked =
      std::async(std::launch::async, [&] { return HttpClient().Get(srv.Url("/block")); });
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));

  constexpr int kOthers = 20;
  std::vector<std::future<HttpReply>> others;
  for (int i = 0; i < kOthers; ++i)
    others.push_back(std::async(std::launch::async, [&srv, i] {
      return HttpClient().Get(srv.Url("/fast/" + std::to_string(i)));
    }));
  for (int i = 0; i < kOthers; ++i) {
    HttpReply r = others[i].get();
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "/fast/" + std::to_string(i));
  }
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
  gate.Open();
  HttpReply r = blocked.get();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "/block");
}

// ---------------------------------------------------------------------------------------------
// WebSocket

class WebSocketTest : public testing::TestWithParam<bool> {};

// The application's session: a writer thread pushes messages while the session's own thread is
// blocked reading; a "bye" from the client makes the writer send the close frame.
TEST_P(WebSocketTest, EchoesBothWaysAndClosesWithCodeAndReason) {
  const bool secure = GetParam();
  constexpr int kTicks = 5;
  std::atomic<bool> sessionEnded = false;
  std::string sessionPeer;
  std::mutex mu;
  RunningServer srv(
      [&](Request& req, Response& res) {
        if (req.path != "/ws") {
          res.status = 404;
          return;
        }
        res.upgrade = [&](std::shared_ptr<WsConnection> conn) {
          {
            std::lock_guard lk(mu);
            sessionPeer = conn->RemoteAddress();
          }
          std::mutex writeMu; // callers serialise their writes
          Gate stop;
          std::thread writer([&] {
            for (int i = 0; i < kTicks; ++i) {
              std::lock_guard lk(writeMu);
              if (conn->WriteText("tick " + std::to_string(i))) return;
            }
            stop.Wait();
            std::lock_guard lk(writeMu);
            EXPECT_FALSE(conn->WriteClose(1001, "shutdown", 3000ms));
            conn->Close();
          });
          for (;;) {
            auto msg = conn->Read();
            if (!msg) break;
            if (*msg == "bye") {
              stop.Open();
              continue;
            }
            std::lock_guard lk(writeMu);
            conn->WriteText("echo:" + *msg);
          }
          stop.Open();
          writer.join();
          sessionEnded = true;
        };
      },
      secure);

  auto client = WsClient::Connect("127.0.0.1", srv.Port(), "/ws", secure);
  ASSERT_TRUE(client) << client.error().Text();
  WsClient& ws = **client;
  for (int i = 0; i < kTicks; ++i) {
    auto m = ws.Read();
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(*m, "tick " + std::to_string(i));
  }
  ASSERT_FALSE(ws.WriteText("hello"));
  auto echo = ws.Read();
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(*echo, "echo:hello");

  ASSERT_FALSE(ws.WriteText("bye"));
  auto end = ws.Read();
  EXPECT_FALSE(end);
  EXPECT_EQ(ws.CloseCode(), 1001);
  EXPECT_EQ(ws.CloseReason(), "shutdown");
  EXPECT_TRUE(WaitUntil([&] { return sessionEnded.load(); }));
  std::lock_guard lk(mu);
  EXPECT_TRUE(sessionPeer.starts_with("127.0.0.1:")) << sessionPeer;
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// ---------------------------------------------------------------------------------------------
// Shutdown

TEST(HttpServerShutdownTest, FinishesRequestsInFlightAndClosesIdleConnections) {
  Gate gate;
  RunningServer srv([&](Request& req, Response& res) {
    if (req.path == "/block") gate.Wait();
    res.body = "done";
  });
  HttpClient idle;
  ASSERT_EQ(idle.Get(srv.Url("/")).status, 200); // leaves a kept-alive connection open
  auto inFlight =
      std::async(std::launch::async, [&] { return HttpClient().Get(srv.Url("/block")); });
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));

  srv.server().Shutdown();
  EXPECT_TRUE(WaitUntil([&] { return HttpClient().Get(srv.Url("/")).status == 0; }))
      << "new connections are refused";
  EXPECT_FALSE(srv.Done()) << "a request is still in progress";

  gate.Open();
  HttpReply r = inFlight.get();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(WaitUntil([&] { return srv.Done(); }));
  EXPECT_FALSE(srv.Served());
}

TEST(HttpServerShutdownTest, WaitsForWebSocketsUntilTheApplicationClosesThem) {
  std::mutex mu;
  std::shared_ptr<WsConnection> live;
  std::atomic<bool> readFailed = false;
  RunningServer srv([&](Request&, Response& res) {
    res.upgrade = [&](std::shared_ptr<WsConnection> conn) {
      {
        std::lock_guard lk(mu);
        live = conn;
      }
      readFailed = !conn->Read();
    };
  });
  auto client = WsClient::Connect("127.0.0.1", srv.Port(), "/ws", false);
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return live != nullptr;
  }));

  srv.server().Shutdown();
  EXPECT_FALSE(srv.Done()) << "the WebSocket session is still running";
  {
    std::lock_guard lk(mu);
    live->Close(); // as the socket client manager does at reset
  }
  EXPECT_TRUE(WaitUntil([&] { return srv.Done(); }));
  EXPECT_TRUE(readFailed);
  EXPECT_FALSE((*client)->Read()) << "the client sees the connection end";
  // The connection kept by the application fails at once after its session ended.
  std::lock_guard lk(mu);
  EXPECT_TRUE(live->WriteText("late"));
  EXPECT_FALSE(live->Read());
}

// ---------------------------------------------------------------------------------------------
// Listening

TEST(HttpServerListenTest, ReportsBindAndCertificateFailures) {
  RunningServer first([](Request&, Response&) {});
  TempDir dir;
  const std::string garbage = dir.Write("bad.pem", "not a certificate\n");
  struct Case {
    std::string name;
    ServerOptions options;
    std::string text; // part of the expected error text
  };
  auto opts = [](std::string address, int port, bool secure, std::string cert, std::string key) {
    ServerOptions o;
    o.address = std::move(address);
    o.port = port;
    o.secure = secure;
    o.certFile = std::move(cert);
    o.keyFile = std::move(key);
    return o;
  };
  const std::vector<Case> cases = {
      {"port in use", opts("127.0.0.1", first.Port(), false, "", ""), "Address already in use"},
      {"IPv6 address", opts("::1", 0, false, "", ""), ""},
      {"missing certificate", opts("127.0.0.1", 0, true, dir.Join("none.crt"), Cert().key), ""},
      {"damaged certificate", opts("127.0.0.1", 0, true, garbage, Cert().key), ""},
      {"damaged key", opts("127.0.0.1", 0, true, Cert().cert, garbage), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ListenHttp(c.options, [](Request&, Response&) {});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Text().empty());
    EXPECT_NE(r.error().Text().find(c.text), std::string::npos) << r.error().Text();
  }
  EXPECT_GT(first.Port(), 0);
}

// ---------------------------------------------------------------------------------------------

TEST(WorkerPoolTest, GrowsOnDemandUpToItsCapAndShrinksWhenIdle) {
  detail::WorkerPool pool(2, 50ms);
  Gate gate;
  std::atomic<int> done = 0;
  for (int i = 0; i < 3; ++i)
    pool.Submit([&] {
      gate.Wait();
      ++done;
    });
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 2; }));
  EXPECT_EQ(pool.Threads(), 2u);
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return done == 3; })) << "the queued job runs once a thread frees";
  EXPECT_TRUE(WaitUntil([&] { return pool.Threads() == 0; })) << "idle threads end";
  pool.Submit([&] { ++done; });
  EXPECT_TRUE(WaitUntil([&] { return done == 4; })) << "a new thread starts after idling";
}

} // namespace
} // namespace agent::web
