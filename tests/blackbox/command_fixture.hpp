#pragma once
// The command routes as browsers use them: an agent with fake Wi-Fi scripts, clients that each
// log in for their own client identifier and read their WebSocket with time limits, and the
// agent's descendant processes read from /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_fixture.hpp"
#include "support/http_client.hpp"
#include "support/test_support.hpp"

namespace agent::cmdtest {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A minimal WebSocket client over a plain socket, so that reads can give up after a time limit
// and a connection can be dropped at any moment.
class MsgSocket {
public:
  MsgSocket(int port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Drop();
      return;
    }
    const std::string req = "GET /api/ws?token=" + token +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                            "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!sendAll(req)) {
      Drop();
      return;
    }
    // The answer's head; anything after it is the first frame's bytes.
    auto deadline = Clock::now() + 20s;
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill(deadline)) {
        Drop();
        return;
      }
    const size_t end = buf_.find("\r\n\r\n") + 4;
    open_ = buf_.rfind("HTTP/1.1 101", 0) == 0;
    buf_.erase(0, end);
  }
  ~MsgSocket() { Drop(); }
  MsgSocket(const MsgSocket&) = delete;
  MsgSocket& operator=(const MsgSocket&) = delete;

  bool Open() const { return open_; }
  // Closes the connection without a close frame, as a browser tab that goes away.
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    open_ = false;
  }

  // The next text message, or nothing when none arrived in time or the connection ended.
  std::optional<json> Next(Clock::time_point deadline) {
    std::string message;
    while (open_) {
      auto frame = readFrame(deadline);
      if (!frame) return std::nullopt;
      auto [fin, opcode, payload] = *frame;
      if (opcode == 0x8) {
        Drop();
        return std::nullopt;
      }
      if (opcode == 0x9) {
        writeFrame(0xA, payload);
        continue;
      }
      if (opcode != 0x1 && opcode != 0x0) continue;
      message += payload;
      if (fin) return json::parse(message);
    }
    return std::nullopt;
  }

private:
  struct Frame {
    bool fin;
    int opcode;
    std::string payload;
  };
  bool sendAll(const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (fd_ < 0 || left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      Drop();
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  bool need(size_t n, Clock::time_point deadline) {
    while (buf_.size() < n)
      if (!fill(deadline)) return false;
    return true;
  }
  std::optional<Frame> readFrame(Clock::time_point deadline) {
    if (!need(2, deadline)) return std::nullopt;
    auto b = [&](size_t i) { return static_cast<uint8_t>(buf_[i]); };
    uint64_t len = b(1) & 0x7F;
    size_t head = 2;
    if (len == 126) {
      if (!need(4, deadline)) return std::nullopt;
      len = (uint64_t{b(2)} << 8) | b(3);
      head = 4;
    } else if (len == 127) {
      if (!need(10, deadline)) return std::nullopt;
      len = 0;
      for (size_t i = 2; i < 10; i++)
        len = (len << 8) | b(i);
      head = 10;
    }
    if (!need(head + len, deadline)) return std::nullopt;
    Frame f{(b(0) & 0x80) != 0, b(0) & 0x0F, buf_.substr(head, len)};
    buf_.erase(0, head + len);
    return f;
  }
  void writeFrame(int opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    f += static_cast<char>(0x80 | payload.size()); // control frames are short
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); i++)
      f += static_cast<char>(payload[i] ^ mask[i % 4]);
    sendAll(f);
  }

  int fd_ = -1;
  bool open_ = false;
  std::string buf_;
};

// True for a "cmd" message with that state.
inline bool IsState(const json& m, const std::string& state) {
  return m["msgType"] == "cmd" && m["data"]["state"] == state;
}

// One browser: its own login (and so its own client identifier), REST calls with its token and
// its WebSocket.
class CmdClient {
public:
  CmdClient(test::RunningAgent& agent) : agent_(agent) {
    test::HttpReply r = http_.Request("POST", agent.Url("/api/user/login"),
                                      R"({"username": "admin", "password": "admin"})",
                                      {"Content-Type: application/json"});
    if (r.status != 200) return;
    token_ = json::parse(r.body)["token"].get<std::string>();
    const size_t a = token_.find('.'), b = token_.find('.', a + 1);
    clientId_ = json::parse(test::Base64UrlDecode(token_.substr(a + 1, b - a - 1)))["clientId"];
  }

  const std::string& Id() const { return clientId_; }

  // Opens the WebSocket; true once the agent has registered it (its log says so).
  bool Connect() {
    const std::string url = agent_.Url("");
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    ws_ = std::make_unique<MsgSocket>(port, token_);
    if (!ws_->Open()) return false;
    return test::WaitUntil([&] {
      std::istringstream out(agent_.Output());
      for (std::string line; std::getline(out, line);)
        if (line.find("new client registered") != std::string::npos &&
            line.find(clientId_) != std::string::npos)
          return true;
      return false;
    });
  }
  void Drop() { ws_.reset(); }

  test::HttpReply Api(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    std::vector<std::string> headers = {"Authorization: Bearer " + token_};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return http_.Request(method, agent_.Url("/api/cmd" + path), body, headers);
  }
  // Starts a command; its identifier, or "" with a test failure.
  std::string Start(const std::string& kind, const json& body) {
    test::HttpReply r = Api("POST", "/" + kind, body.dump());
    EXPECT_EQ(r.status, 200) << kind << ": " << r.body;
    if (r.status != 200) return "";
    return json::parse(r.body)["id"];
  }

  // Reads messages until one matches; every message read is kept in Seen().
  std::optional<json> WaitFor(const std::function<bool(const json&)>& match,
                              std::chrono::milliseconds limit = 30000ms) {
    const auto deadline = Clock::now() + limit;
    while (ws_) {
      auto m = ws_->Next(deadline);
      if (!m) return std::nullopt;
      seen_.push_back(*m);
      if (match(*m)) return m;
    }
    return std::nullopt;
  }
  // The "cmd" message with this state for the command.
  std::optional<json> WaitForState(const std::string& id, const std::string& state,
                                   std::chrono::milliseconds limit = 30000ms) {
    return WaitFor(
        [&](const json& m) {
          return m["msgType"] == "cmd" && m["data"]["id"] == id && m["data"]["state"] == state;
        },
        limit);
  }
  const std::vector<json>& Seen() const { return seen_; }
  size_t CountSeen(const std::function<bool(const json&)>& match) const {
    size_t n = 0;
    for (const auto& m : seen_)
      n += match(m) ? 1 : 0;
    return n;
  }

private:
  test::RunningAgent& agent_;
  test::HttpClient http_;
  std::string token_, clientId_;
  std::unique_ptr<MsgSocket> ws_;
  std::vector<json> seen_;
};

// The command lines of every descendant of pid (children of children included).
inline std::vector<std::string> Descendants(pid_t pid) {
  namespace fs = std::filesystem;
  std::vector<std::pair<pid_t, pid_t>> procs; // pid, parent
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    procs.emplace_back(std::stoi(name), ppid);
  }
  std::vector<pid_t> found = {pid};
  for (size_t i = 0; i < found.size(); i++)
    for (const auto& [p, parent] : procs)
      if (parent == found[i]) found.push_back(p);
  std::vector<std::string> out;
  for (size_t i = 1; i < found.size(); i++) {
    std::ifstream cmdline("/proc/" + std::to_string(found[i]) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), {});
    for (auto& c : text)
      if (c == '\0') c = ' ';
    out.push_back(std::to_string(found[i]) + ": " + text);
  }
  return out;
}

inline std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& l : list)
    out += l + "\n";
  return out;
}

// The agent's descendants that commands started: ping and the fake Wi-Fi scripts with what they
// run. Other services' periodic programs are left out.
inline std::vector<std::string> CommandProcesses(test::RunningAgent& agent) {
  std::vector<std::string> out;
  for (const auto& p : Descendants(agent.Proc().pid())) {
    const std::string cmdline = p.substr(p.find(": ") + 2);
    if (cmdline.rfind("ping ", 0) == 0 || cmdline.find("wifi-log.sh") != std::string::npos ||
        cmdline.find("wifi-scan.sh") != std::string::npos || cmdline.rfind("tail ", 0) == 0 ||
        cmdline.rfind("sleep 600", 0) == 0)
      out.push_back(p);
  }
  return out;
}

// True once no process that a command started is left.
inline bool NoChildren(test::RunningAgent& agent) {
  return test::WaitUntil([&] { return CommandProcesses(agent).empty(); });
}

// The commands the agent lists.
inline json Listing(CmdClient& c) {
  test::HttpReply r = c.Api("GET", "");
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? json::parse(r.body) : json();
}

inline json PingRequest(const std::string& ip, int64_t count, const std::string& iface = "") {
  json config = {{"ip", ip}};
  if (!iface.empty()) config["iface"] = iface;
  return {{"limit", {{"limitType", "count"}, {"limitValue", count}}}, {"config", config}};
}

// Settings naming the fake Wi-Fi scripts and the interface "wlan9".
inline const char kWifiSettings[] =
    R"("wifiLink": {"Mode": "direct", "RefreshFreqSec": 3600, "Interface": "wlan9"},)"
    R"("wifiScan": {"Interface": "wlan9", "ScanScript": "wifi-scan.sh"},)"
    R"("system": {"WifiLogScript": "wifi-log.sh"})";

} // namespace agent::cmdtest
