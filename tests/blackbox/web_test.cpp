// The web server as a browser sees it: static files, login and tokens, credentials, TLS
// certificates, error answers and the WebSocket, against the real agent binary.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_fixture.hpp"
#include "support/http_client.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;
using test::HttpClient;
using test::HttpReply;
using test::Process;
using test::TempDir;
using test::WsClient;

nlohmann::json claims(const std::string& token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  return nlohmann::json::parse(test::Base64UrlDecode(token.substr(first + 1, second - first - 1)));
}

// An agent serving on a free port with its own application and service directories.
class WebAgentTest : public ::testing::Test {
protected:
  void SetUp() override {
    app_.Write("dist/index.html", "<html>index</html>");
    app_.Write("dist/js/app.js", "console.log(1);");
    app_.Write("secret.txt", "outside the web root");
    svc_.Write(".mode", "prb\n");
  }
  void TearDown() override { stop(); }

  void start(bool secure) {
    secure_ = secure;
    port_ = test::FreePort();
    app_.Write("agent.json", R"({"web": {"secure": )" + std::string(secure ? "true" : "false") +
                                 R"(, "port": )" + std::to_string(port_) +
                                 R"(}, "wifiLink": {"Mode": "direct", "RefreshFreqSec": 3600}})");
    agent_ = std::make_unique<Process>(std::vector<std::string>{
        AGENT_BINARY, "-appdir", app_.path(), "-svcdir", svc_.path(), "-log", "debug"});
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          HttpClient c;
          return c.Get(url("/")).status == 200 || !agent_->Running();
        },
        std::chrono::milliseconds(60000)))
        << agent_->Out() << agent_->Err();
    ASSERT_TRUE(agent_->Running()) << agent_->Out() << agent_->Err();
  }
  void stop() {
    if (!agent_) return;
    agent_->Signal(SIGTERM);
    EXPECT_TRUE(agent_->Wait());
    EXPECT_EQ(agent_->Result().exitCode, 0) << agent_->Err();
    output_ += agent_->Out() + agent_->Err();
    agent_.reset();
  }
  std::string url(const std::string& path) const {
    return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string login(const std::string& user = "admin", const std::string& pass = "admin") {
    HttpClient c;
    HttpReply r = c.Request("POST", url("/api/user/login"),
                            R"({"username": ")" + user + R"(", "password": ")" + pass + "\"}",
                            {"Content-Type: application/json"});
    if (r.status != 200) return "";
    return nlohmann::json::parse(r.body)["token"].get<std::string>();
  }
  std::string webFile(const std::string& name) const { return svc_.Join("data/web/" + name); }

  TempDir app_, svc_;
  int port_ = 0;
  bool secure_ = false;
  std::unique_ptr<Process> agent_;
  std::string output_; // what stopped agents printed
};

TEST_F(WebAgentTest, StaticFilesAndErrorAnswers) {
  start(false);
  HttpClient c;
  struct {
    std::string method, path, body;
    std::vector<std::string> headers;
    long status;
    std::string wantBody;
  } cases[] = {
      {"GET", "/", "", {}, 200, "<html>index</html>"},
      {"GET", "/js/app.js", "", {}, 200, "console.log(1);"},
      {"GET", "/api/nothing", "", {}, 404, "Cannot GET /api/nothing"},
      {"GET", "/%2e%2e/secret.txt", "", {}, 404, ""},
      {"GET", "/js/..%2f..%2fsecret.txt", "", {}, 404, ""},
      {"GET", "/api/ws", "", {}, 426, "Upgrade Required"},
      {"POST", "/api/user/token", "", {}, 400, "Missing or malformed JWT"},
      {"POST",
       "/api/user/token",
       "",
       {"Authorization: Bearer x.y.z"},
       401,
       "Invalid or expired JWT"},
      {"POST",
       "/api/user/login",
       R"({"username": "admin", "password": "nope"})",
       {"Content-Type: application/json"},
       401,
       "Unauthorized"},
      {"POST",
       "/api/user/login",
       R"({"username": "admin", "password": "admin"})",
       {},
       400,
       "Bad Request"},
      {"POST",
       "/api/user/login",
       std::string(21 * 1024 * 1024, 'x'),
       {"Content-Type: application/json"},
       413,
       ""},
  };
  for (const auto& k : cases) {
    HttpReply r = c.Request(k.method, url(k.path), k.body, k.headers);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << ": " << r.body << r.error;
    if (!k.wantBody.empty()) {
      EXPECT_EQ(r.body, k.wantBody) << k.path;
    }
    EXPECT_EQ(r.body.find("outside the web root"), std::string::npos) << k.path;
  }
  EXPECT_EQ(c.Get(url("/js/app.js")).Header("Content-Type").rfind("text/javascript", 0), 0u);
  EXPECT_EQ(c.Get(url("/")).Header("Content-Type").rfind("text/html", 0), 0u);
}

TEST_F(WebAgentTest, LoginRefreshAndChangeOfCredentials) {
  start(false);
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  auto c1 = claims(token);
  EXPECT_EQ(c1.size(), 4u);
  EXPECT_EQ(c1["mode"], "prb");
  EXPECT_EQ(c1["name"], "admin");
  EXPECT_EQ(c1["clientId"].get<std::string>().size(), 10u);
  ASSERT_TRUE(c1["expiry"].is_string());

  HttpClient c;
  HttpReply refreshed = c.Request("POST", url("/api/user/token?token=" + token));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(claims(nlohmann::json::parse(refreshed.body)["token"])["clientId"], c1["clientId"]);

  std::string tampered = token;
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(
      c.Request("POST", url("/api/user/token"), "", {"Authorization: Bearer " + tampered}).status,
      401);

  const std::vector<std::string> authJson = {"Authorization: Bearer " + token,
                                             "Content-Type: application/json"};
  EXPECT_EQ(c.Request("POST", url("/api/user/creds"),
                      R"({"username": "ops", "password": " x ", "oldPassword": "admin"})", authJson)
                .status,
            400);
  EXPECT_EQ(c.Request("POST", url("/api/user/creds"),
                      R"({"username": "ops", "password": "N3w-pass", "oldPassword": "bad"})",
                      authJson)
                .status,
            400);
  HttpReply changed =
      c.Request("POST", url("/api/user/creds"),
                R"({"username": "ops", "password": "N3w-pass", "oldPassword": "admin"})", authJson);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_TRUE(login("admin", "admin").empty());
  EXPECT_FALSE(login("ops", "N3w-pass").empty());

  const std::string stored = test::ReadFile(webFile("user.json"));
  EXPECT_NE(stored.find("$argon2id$"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("N3w-pass"), std::string::npos);
  EXPECT_EQ(fs::status(webFile("user.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A restart keeps the credentials and the signing key; a new instance identifier voids tokens.
  stop();
  start(false);
  EXPECT_FALSE(login("ops", "N3w-pass").empty());
  EXPECT_EQ(
      c.Request("POST", url("/api/user/token"), "", {"Authorization: Bearer " + token}).status,
      200);
  stop();
  fs::remove(webFile("instance.dat"));
  start(false);
  EXPECT_EQ(
      c.Request("POST", url("/api/user/token"), "", {"Authorization: Bearer " + token}).status,
      401);
  stop();
  EXPECT_EQ(output_.find("N3w-pass"), std::string::npos) << "a password was logged";
  EXPECT_EQ(output_.find(token), std::string::npos) << "a token was logged";
}

TEST_F(WebAgentTest, CertificatesMadeOnceAndRemadeWhenOneIsMissing) {
  start(true);
  HttpClient c;
  EXPECT_EQ(c.Get(url("/")).body, "<html>index</html>");
  const std::string cert = test::ReadFile(webFile("server.crt"));
  EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(test::ReadFile(webFile("server.key")).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(fs::status(webFile("server.key")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(webFile("server.crt")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::group_write | fs::perms::others_read);
  stop();
  start(true);
  stop();
  EXPECT_EQ(test::ReadFile(webFile("server.crt")), cert);
  EXPECT_NE(output_.find("certificates found"), std::string::npos);
  fs::remove(webFile("server.key"));
  start(true);
  EXPECT_NE(test::ReadFile(webFile("server.crt")), cert);
  EXPECT_EQ(c.Get(url("/")).status, 200);
}

TEST_F(WebAgentTest, WebSocketNeedsTokenRejoinsAndClosesAtShutdown) {
  start(false);
  HttpClient c;
  const std::vector<std::string> upgrade = {"Connection: Upgrade", "Upgrade: websocket",
                                            "Sec-WebSocket-Version: 13",
                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  HttpReply noToken = c.Request("GET", url("/api/ws"), "", upgrade);
  EXPECT_EQ(noToken.status, 400);
  EXPECT_EQ(noToken.body, "Missing or malformed JWT");

  const std::string token = login();
  auto connect = [&] {
    auto ws = WsClient::Connect("127.0.0.1", port_, "/api/ws?token=" + token, false);
    EXPECT_TRUE(ws.ok()) << ws.error().Text();
    return ws.ok() ? std::move(*ws) : nullptr;
  };
  auto count = [&](const std::string& text) {
    const std::string out = agent_->Out();
    size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
      n++;
    return n;
  };
  // A connection that comes back with the same token after the previous one has ended counts as
  // a rejoin. The server registers a new connection as soon as it arrives, so each attempt waits
  // for the previous connection's writer to stop; a rare ordering where the new connection still
  // overtakes the old one's clean-up is retried.
  auto ws = connect();
  ASSERT_TRUE(ws);
  for (size_t attempt = 1; attempt <= 5 && count("\"rejoin\": true") == 0; attempt++) {
    ws->Close();
    ASSERT_TRUE(test::WaitUntil([&] { return count("writer stopped") >= attempt; }))
        << agent_->Out();
    ws = connect();
    ASSERT_TRUE(ws);
    test::WaitUntil([&] { return count("new client registered") > attempt; });
  }
  EXPECT_EQ(count("\"rejoin\": true"), 1u) << agent_->Out();

  agent_->Signal(SIGTERM);
  auto msg = ws->Read();
  EXPECT_FALSE(msg.ok());
  EXPECT_EQ(ws->CloseCode(), 1001);
  EXPECT_EQ(ws->CloseReason(), "shutdown");
  ASSERT_TRUE(agent_->Wait());
  EXPECT_EQ(agent_->Result().exitCode, 0);
  agent_.reset();
}

} // namespace
} // namespace agent
