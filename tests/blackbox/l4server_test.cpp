// The test endpoint in mode rsp: configured iperf3 servers, dynamic instances, API keys, and
// the processes left behind (none).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/security_key.hpp"
#include "support/agent_fixture.hpp"

namespace agent::test {
namespace {

using nlohmann::json;

// A port in the range the server list accepts on which nothing listens at the moment.
int FreeServerPort() {
  // The generator is static, so it is seeded once and every call continues the same sequence. Each
  // try picks a port from 20000 to 39999; for example, rng() = 45123 gives 45123 % 20000 = 5123,
  // so the port is 25123.
  static std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 200; i++) {
    int port = 20000 + static_cast<int>(rng() % 20000);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // With SO_REUSEADDR set, a port left in TIME_WAIT still binds, so a try fails only when
    // something currently holds the port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The socket is closed either way, so a successful bind only probes the port and leaves it
    // free for the agent to take.
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return port;
  }
  // Returns 0 once all 200 tries have failed to bind.
  return 0;
}

// The command lines of the iperf3 processes whose pid files lie under dir.
std::vector<std::string> IperfProcessesUnder(const std::string& dir) {
  std::vector<std::string> out;
  // Lists the pid and full command line of every process, so the pid file path given to iperf3 can
  // be matched.
  std::string listing = Run({"ps", "-eo", "pid,args"}).out;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(start, end - start);
    // Both substrings may appear anywhere on the line. That lets dir be a whole service directory
    // or just a pid file suffix such as "_31000.pid".
    if (line.find("iperf3") != std::string::npos && line.find(dir) != std::string::npos)
      out.push_back(line);
    // Steps past the newline. When the last line has none, end equals the size and the loop stops.
    start = end + 1;
  }
  return out;
}

// Every agent in these tests starts with this l4Server fragment. Its one-second values are what
// the polling waits below rely on to see changes quickly.
const std::string kSettings = R"("l4Server": {"refreshEndpointSec": 1, "dynamicServerCheckSec": 1,
    "processListFlags": "-eo pid,args", "maxSecondary": 1})";

class L4ServerTest : public ::testing::Test {
protected:
  void TearDown() override {
    // A test that failed before creating its agent leaves agent_ null, and there is nothing to
    // stop.
    if (!agent_) return;
    // The path is taken before Stop, because the agent's iperf3 processes are recognised by pid
    // files under this directory.
    const std::string svc = agent_->Svc().path();
    EXPECT_TRUE(agent_->Stop()) << agent_->Output();
    // No iperf3 started by the agent outlives it.
    EXPECT_TRUE(WaitUntil([&] { return IperfProcessesUnder(svc).empty(); }))
        << IperfProcessesUnder(svc).front();
  }

  // The running instances by identifier.
  std::map<std::string, json> state() {
    HttpClient c;
    HttpReply r = c.Get(agent_->Url("/api/l4server/state"));
    std::map<std::string, json> out;
    // A non-200 reply gives an empty map, so waits keep polling instead of failing on a parse
    // error.
    if (r.status != 200) return out;
    json list = json::parse(r.body);
    if (list.is_array())
      for (const auto& inst : list)
        out[inst["id"].get<std::string>()] = inst;
    return out;
  }
  bool runningOn(const std::string& id, int port) {
    auto s = state();
    // Compares the JSON port number with the int, and checks count first so a missing id is not
    // inserted into the result.
    return s.count(id) && s[id]["port"] == port;
  }

  // Both API keys, once the service has made them.
  json apiKeys() {
    json keys;
    // Polls until the reply parses to two entries. A non-200 reply resets keys to null, whose size
    // is 0, and callers still assert the size because the last value seen is returned even on
    // timeout.
    WaitUntil([&] {
      HttpReply r = agent_->Api("GET", "/api/l4server/apikey");
      keys = r.status == 200 ? json::parse(r.body) : json();
      return keys.size() == 2;
    });
    return keys;
  }

  // Null until a test creates the agent, which is what TearDown checks.
  std::unique_ptr<RunningAgent> agent_;
};

TEST_F(L4ServerTest, ServersFollowTheConfiguration) {
  agent_ = std::make_unique<RunningAgent>("rsp", kSettings);
  ASSERT_TRUE(agent_->Started()) << agent_->Output();

  HttpClient anon;
  // The configuration list is read without a token. Its first entry is the default server on 5201.
  HttpReply cfg = anon.Get(agent_->Url("/api/l4server/config"));
  ASSERT_EQ(cfg.status, 200);
  const json def = json::parse(cfg.body)[0];
  EXPECT_EQ(def["name"], "Default");
  EXPECT_EQ(def["port"], 5201);
  EXPECT_EQ(def["default"], true);

  // Without a token nothing changes.
  EXPECT_EQ(anon.Request("POST", agent_->Url("/api/l4server"), "{}").status, 400);

  struct Refusal {
    const char* method;
    std::string path;
    std::string body;
    long status;
    std::string val;
  };
  // Each case gives the expected status and "val" text. The default's own port 5201, port 80 and
  // port 50000 are all rejected as invalid, a PATCH without an id is refused, and deleting the
  // default server answers 500.
  const std::vector<Refusal> refusals = {
      {"POST", "/api/l4server", R"({"name": "x", "port": 5201, "active": true})", 400,
       "validation error: \ninvalid port"},
      {"POST", "/api/l4server", R"({"name": "x", "port": 80})", 400,
       "validation error: \ninvalid port"},
      {"POST", "/api/l4server", R"({"name": "x", "port": 50000})", 400,
       "validation error: \ninvalid port"},
      {"POST", "/api/l4server", R"({"port": 6000})", 400, "validation error: \nname is required"},
      {"PATCH", "/api/l4server", R"({"name": "x", "port": 6000})", 400,
       "validation error: \nno id provided in update"},
      {"DELETE", "/api/l4server/" + def["id"].get<std::string>(), "", 500,
       "unable to delete the default server"},
  };
  for (const auto& r : refusals) {
    HttpReply got = agent_->Api(r.method, r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.path << r.body;
    EXPECT_EQ(json::parse(got.body)["val"], r.val) << r.body;
  }

  // The moved server keeps the lowest port, so that it stays the one that may run.
  std::vector<int> ports = {FreeServerPort(), FreeServerPort(), FreeServerPort()};
  // After sorting, portC is the lowest, portA the middle and portB the highest. For example,
  // {31000, 22000, 27000} gives portA 27000, portB 31000 and portC 22000.
  std::sort(ports.begin(), ports.end());
  const int portA = ports[1], portB = ports[2], portC = ports[0];
  auto add = [&](int port) {
    HttpReply r =
        agent_->Api("POST", "/api/l4server",
                    R"({"name": "s", "port": )" + std::to_string(port) + R"(, "active": true})");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  };
  json a = add(portA);
  json b = add(portB);
  const std::string idA = a["id"], idB = b["id"];
  // Only one stored server may run: the one with the lower port.
  const bool aFirst = portA < portB;
  const std::string first = aFirst ? idA : idB, second = aFirst ? idB : idA;
  const int firstPort = aFirst ? portA : portB;
  cfg = anon.Get(agent_->Url("/api/l4server/config"));
  json list = json::parse(cfg.body);
  // The list holds the default plus the two added servers, and the enabled one is listed before
  // the disabled one.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["id"], first);
  EXPECT_EQ(list[1]["disabled"], false);
  EXPECT_EQ(list[2]["disabled"], true);

  ASSERT_TRUE(WaitUntil([&] { return runningOn(first, firstPort); })) << agent_->Output();
  EXPECT_FALSE(state().count(second));
  const json inst = state()[first];
  EXPECT_EQ(inst["dynamic"], false);
  // With no interface given, the instance reports an empty ip.
  EXPECT_EQ(inst["ip"], "");
  EXPECT_GT(inst["proc"].get<int>(), 0);

  // A port change restarts the server on its new port.
  json moved = list[1];
  moved["port"] = portC;
  HttpReply upd = agent_->Api("PATCH", "/api/l4server", moved.dump());
  ASSERT_EQ(upd.status, 200) << upd.body;
  ASSERT_TRUE(WaitUntil([&] { return runningOn(first, portC); })) << agent_->Output();
  EXPECT_NE(agent_->Output().find("Stopping running L4 server"), std::string::npos);
  // Pid files are named with an underscore before the port, so no iperf3 may still name the old
  // port's pid file.
  EXPECT_TRUE(IperfProcessesUnder("_" + std::to_string(firstPort) + ".pid").empty());

  // Deleting it ends its server and lets the other one run.
  EXPECT_EQ(agent_->Api("DELETE", "/api/l4server/" + first).status, 200);
  const int secondPort = aFirst ? portB : portA;
  // Both conditions are checked in one wait, because the second server starts only after the first
  // is gone.
  ASSERT_TRUE(WaitUntil([&] { return runningOn(second, secondPort) && !state().count(first); }))
      << agent_->Output();
}

TEST_F(L4ServerTest, UnknownInterfaceRunsUnbound) {
  agent_ = std::make_unique<RunningAgent>("rsp", kSettings);
  ASSERT_TRUE(agent_->Started()) << agent_->Output();
  const int port = FreeServerPort();
  HttpReply r = agent_->Api("POST", "/api/l4server",
                            R"({"name": "n", "port": )" + std::to_string(port) +
                                R"(, "interface": "nosuch9", "active": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = json::parse(r.body)["id"];
  // An interface that does not exist does not stop the server from starting.
  ASSERT_TRUE(WaitUntil([&] { return runningOn(id, port); })) << agent_->Output();
  const json inst = state()[id];
  EXPECT_EQ(inst["interface"], "nosuch9");
  EXPECT_EQ(inst["ip"], "");
  // Later checks leave it running as it is.
  ASSERT_TRUE(WaitUntil([&] {
    return agent_->Output().find("unable to get interface IP, skipping binding check") !=
           std::string::npos;
  }));
  // The same proc value shows that the later checks did not restart the process.
  EXPECT_EQ(state()[id]["proc"], inst["proc"]);
}

TEST_F(L4ServerTest, EarlierRunIsClearedAtStart) {
  std::string stalePid;
  int stalePort = FreeServerPort();
  agent_ = std::make_unique<RunningAgent>("rsp", kSettings, [&](TempDir&, TempDir& svc) {
    // This pid file points at a pid that is not expected to be running.
    svc.Write("data/l4pid/old_x_1.pid", "999999");
    // The hook runs before the agent starts and puts a real daemonised iperf3 (-D) under
    // data/l4pid, writing its pid file with -I.
    stalePid = svc.Join("data/l4pid/earlier-run__" + std::to_string(stalePort) + ".pid");
    // Started without a process group of its own, which the test helpers would end.
    CommandOutput r = ExecCancellableCommand(
        Context(), {"iperf3", "-s", "-p", std::to_string(stalePort), "-D", "-I", stalePid});
    EXPECT_FALSE(r.err) << r.output;
    EXPECT_TRUE(WaitUntil([&] { return !IperfProcessesUnder(stalePid).empty(); })) << r.output;
  });
  ASSERT_TRUE(agent_->Started()) << agent_->Output();
  // At start the agent must end the leftover iperf3 and remove the unrelated pid file.
  EXPECT_TRUE(WaitUntil([&] { return IperfProcessesUnder(stalePid).empty(); })) << agent_->Output();
  EXPECT_TRUE(WaitUntil(
      [&] { return !std::filesystem::exists(agent_->Svc().Join("data/l4pid/old_x_1.pid")); }));
}

TEST_F(L4ServerTest, DynamicInstancesAndApiKeys) {
  agent_ = std::make_unique<RunningAgent>("rsp", kSettings);
  ASSERT_TRUE(agent_->Started()) << agent_->Output();
  HttpClient anon;
  // Without a token the key list is refused with 400.
  EXPECT_EQ(anon.Get(agent_->Url("/api/l4server/apikey")).status, 400);
  json kl = apiKeys();
  ASSERT_EQ(kl.size(), 2u);
  EXPECT_EQ(kl[0]["key"], "l4ApiKey1");
  EXPECT_EQ(kl[1]["key"], "l4ApiKey2");
  const std::string key1 = kl[0]["value"], key2 = kl[1]["value"];
  EXPECT_EQ(key1.size(), 20u);

  const std::string owner = "RunIdOfTheAnalyser01";
  // The check value is derived from the owner and the second key. Probes built from it stay valid
  // only until that key is rotated.
  const std::string check = BadSecurityKey(owner, key2);
  struct Probe {
    std::string query;
    long status;
    std::string body;
  };
  // A wrong key still answers 200 with enabled false, while a missing owner or key answers 500.
  for (const auto& p : std::vector<Probe>{
           {"owner=" + owner + "&key=" + check, 200, R"({"enabled":true,"reason":""})"},
           {"owner=" + owner + "&key=bad", 200, R"({"enabled":false,"reason":"invalid api key"})"},
           {"owner=" + owner, 500, R"({"val":"missing required parameter(s): owner, key"})"},
           {"key=" + check, 500, R"({"val":"missing required parameter(s): owner, key"})"}}) {
    HttpReply r = anon.Get(agent_->Url("/api/l4server/dynamic/enabled?" + p.query));
    EXPECT_EQ(r.status, p.status) << p.query;
    EXPECT_EQ(json::parse(r.body), json::parse(p.body)) << p.query;
  }

  auto post = [&](const std::string& path, const json& body) {
    return anon.Request("POST", agent_->Url("/api/l4server/dynamic/" + path), body.dump(),
                        {"Content-Type: application/json; charset=UTF-8"});
  };
  // A reservation of zero instances succeeds with the literal body null.
  HttpReply none = post("reserve", {{"apiCheck", check}, {"owner", owner}, {"count", 0}});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null");
  HttpReply refused = post("reserve", {{"apiCheck", "x"}, {"owner", owner}, {"count", 1}});
  EXPECT_EQ(refused.status, 400);
  // Reserved instances get ports from 50000 to 50100 and echo the duration, but the owner is not
  // returned.
  HttpReply res =
      post("reserve", {{"apiCheck", check}, {"owner", owner}, {"count", 2}, {"durationSec", 30}});
  ASSERT_EQ(res.status, 200) << res.body;
  json insts = json::parse(res.body);
  ASSERT_EQ(insts.size(), 2u);
  for (const auto& i : insts) {
    EXPECT_GE(i["port"].get<int>(), 50000);
    EXPECT_LE(i["port"].get<int>(), 50100);
    EXPECT_EQ(i["duration"], 30);
    EXPECT_FALSE(i.contains("owner"));
  }
  const std::string id0 = insts[0]["id"], id1 = insts[1]["id"];
  ASSERT_TRUE(WaitUntil([&] { return state().count(id0) && state().count(id1); }))
      << agent_->Output();
  EXPECT_EQ(state()[id0]["dynamic"], true);

  // One test through the first instance; the check then frees it.
  RunResult client = test::Run({"iperf3", "-c", "127.0.0.1", "-p",
                                std::to_string(insts[0]["port"].get<int>()), "-t", "1", "-J"});
  EXPECT_EQ(client.exitCode, 0) << client.out;
  EXPECT_TRUE(WaitUntil([&] {
    return agent_->Output().find("unreleased dynamic L4 server instance found, removing") !=
           std::string::npos;
  })) << agent_->Output();

  // Release ends the other one at the next check.
  EXPECT_EQ(post("release", {{"apiCheck", check}, {"owner", owner}}).status, 200);
  EXPECT_TRUE(WaitUntil([&] { return !state().count(id1); })) << agent_->Output();
  // Releasing with a bad check is refused with 400.
  EXPECT_EQ(post("release", {{"apiCheck", "x"}, {"owner", owner}}).status, 400);

  // Rotating a key invalidates it alone.
  EXPECT_EQ(json::parse(agent_->Api("PATCH", "/api/l4server/apikey?key=l4ApiKey3").body)["val"],
            "invalid key");
  EXPECT_EQ(agent_->Api("PATCH", "/api/l4server/apikey").status, 500);
  HttpReply rotated = agent_->Api("PATCH", "/api/l4server/apikey?key=l4ApiKey2");
  ASSERT_EQ(rotated.status, 200);
  const std::string newKey2 = json::parse(rotated.body)["value"];
  EXPECT_NE(newKey2, key2);
  HttpReply stale =
      anon.Get(agent_->Url("/api/l4server/dynamic/enabled?owner=" + owner + "&key=" + check));
  // The check built from the old second key no longer passes, while one built from the first key
  // still does.
  EXPECT_EQ(json::parse(stale.body)["enabled"], false);
  HttpReply other = anon.Get(agent_->Url("/api/l4server/dynamic/enabled?owner=" + owner +
                                         "&key=" + BadSecurityKey(owner, key1)));
  EXPECT_EQ(json::parse(other.body)["enabled"], true);

  // Key values never reach the log.
  for (const auto& secret : {key1, key2, newKey2, check})
    EXPECT_EQ(agent_->Output().find(secret), std::string::npos);
}

TEST_F(L4ServerTest, StopEndsReservedInstances) {
  agent_ = std::make_unique<RunningAgent>("rsp", kSettings);
  ASSERT_TRUE(agent_->Started()) << agent_->Output();
  const json keys = apiKeys();
  ASSERT_EQ(keys.size(), 2u);
  // The reservation uses the first key. The wait below confirms that an iperf3 under the service
  // directory exists before TearDown stops the agent.
  const std::string key = keys[0]["value"];
  HttpClient anon;
  HttpReply res = anon.Request(
      "POST", agent_->Url("/api/l4server/dynamic/reserve"),
      json{
          {"apiCheck", BadSecurityKey("o", key)}, {"owner", "o"}, {"count", 1}, {"durationSec", 60}}
          .dump(),
      {"Content-Type: application/json"});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(WaitUntil([&] { return !IperfProcessesUnder(agent_->Svc().path()).empty(); }));
  // TearDown stops the agent and checks that nothing it started is left.
}

} // namespace
} // namespace agent::test
