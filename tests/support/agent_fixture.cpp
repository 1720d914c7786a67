/*
 * Starts the agent binary as a child process for end-to-end tests and talks to it over HTTP. The
 * constructor fills the application and service directories, writes agent.json, spawns the process
 * and polls until the web root answers. Url, Token and Api then build requests against the chosen
 * port, and Api logs in lazily through the same client. Stop and the destructor end the process
 * with SIGTERM, and the process object's own destructor kills whatever is left.
 */
#include "support/agent_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <nlohmann/json.hpp>

namespace agent::test {

// Binding to port 0 (the value initialization zeroes addr's port) makes the kernel pick an unused
// loopback port, which getsockname reads back before the socket is closed.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string Base64UrlDecode(const std::string& s) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // bits counts the decoded bits waiting in val beyond one full byte. Starting at -8, four
  // characters give 24 bits and three bytes: bits goes -2, then 4 (emit, -4), then 2 (emit, -6),
  // then 0 (emit, -8).
  int val = 0, bits = -8;
  for (char c : s) {
    auto pos = abc.find(c);
    if (pos == std::string::npos) break;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

RunningAgent::RunningAgent(const std::string& mode, const std::string& settingsJson,
                           const std::function<void(TempDir&, TempDir&)>& prepare, int port,
                           bool secure)
    : port_(port), secure_(secure) {
  app_.Write("dist/index.html", "<html>index</html>");
  svc_.Write(".mode", mode + "\n");
  // prepare runs after the default files are written, so it can overwrite index.html or .mode.
  if (prepare) prepare(app_, svc_);
  if (port_ == 0) port_ = FreePort();
  // For port 8080 and no extra settings the file becomes {"web": {"secure": false, "port": 8080},
  // "wifiLink": {...}}; the outer brace is closed only at the write below.
  std::string settings = R"({"web": {"secure": )" + std::string(secure_ ? "true" : "false") +
                         R"(, "port": )" + std::to_string(port_) + "}";
  if (!settingsJson.empty()) settings += ", " + settingsJson;
  // This is a plain text search, so the key appearing anywhere in settingsJson suppresses the
  // default.
  if (settingsJson.find("\"wifiLink\"") == std::string::npos)
    settings += R"(, "wifiLink": {"Mode": "direct", "RefreshFreqSec": 3600})";
  app_.Write("agent.json", settings + "}");
  proc_ = std::make_unique<Process>(std::vector<std::string>{
      AGENT_BINARY, "-appdir", app_.path(), "-svcdir", svc_.path(), "-log", "debug"});
  // The condition also ends the wait when the process has exited, so a crashing agent does not
  // hold the test for the full minute.
  started_ = WaitUntil(
      [&] {
        HttpClient c;
        return c.Get(Url("/")).status == 200 || !proc_->Running();
      },
      std::chrono::milliseconds(60000));
  // WaitUntil returns true on an early exit as well; this second check turns that case into a
  // failed start.
  started_ = started_ && proc_->Running();
}

// Stop sends SIGTERM first. Members are then destroyed in reverse order, so the process is killed
// and reaped before the application and service directories are removed.
RunningAgent::~RunningAgent() { Stop(); }

std::string RunningAgent::Output() const { return proc_ ? proc_->Out() + proc_->Err() : ""; }

std::string RunningAgent::Url(const std::string& path) const {
  return (secure_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

const std::string& RunningAgent::Token() {
  if (token_.empty()) {
    HttpReply r = client_.Request("POST", Url("/api/user/login"),
                                  R"({"username": "admin", "password": "admin"})",
                                  {"Content-Type: application/json"});
    // A failed login leaves token_ empty, so the next call tries again. A 200 reply without a
    // string token makes the JSON library throw.
    if (r.status == 200) token_ = nlohmann::json::parse(r.body)["token"].get<std::string>();
  }
  return token_;
}

HttpReply RunningAgent::Api(const std::string& method, const std::string& path,
                            const std::string& body) {
  // Token may itself send the login request through client_ before this request goes out.
  std::vector<std::string> headers = {"Authorization: Bearer " + Token()};
  if (!body.empty()) headers.push_back("Content-Type: application/json");
  return client_.Request(method, Url(path), body, headers);
}

bool RunningAgent::Stop() {
  // An exited process is judged by its recorded exit code; with no process the answer is false.
  if (!proc_ || !proc_->Running()) return proc_ && proc_->Result().exitCode == 0;
  proc_->Signal(SIGTERM);
  // Wait gives up after its default limit and reports false, and the process destructor then kills
  // the group.
  return proc_->Wait() && proc_->Result().exitCode == 0;
}

} // namespace agent::test
