#pragma once
// The commands that drive the analysis runner (network test, network load, endpoint checks) as
// browsers use them: an agent in mode prb, iperf3 servers on 127.0.0.1 at free ports, endpoints
// and parameter sets in the reference data, and the ping and iperf3 processes the agent runs.
#include "command_fixture.hpp"

namespace agent::cmdtest {

// An iperf3 server on 127.0.0.1 at a free port; stopped with its process group.
class Iperf3Server {
public:
  Iperf3Server() {
    for (int attempt = 0; attempt < 5 && !ready_; attempt++) {
      port_ = test::FreePort();
      proc_ = std::make_unique<test::Process>(std::vector<std::string>{
          "iperf3", "-s", "-p", std::to_string(port_), "-B", "127.0.0.1", "--forceflush"});
      ready_ =
          test::WaitUntil([&] {
            return proc_->Out().find("Server listening") != std::string::npos || !proc_->Running();
          }) &&
          proc_->Running();
    }
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }

private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<test::Process> proc_;
};

// The agent's ping and iperf3 processes.
inline std::vector<std::string> MeasureProcesses(test::RunningAgent& agent) {
  std::vector<std::string> out;
  for (const auto& p : Descendants(agent.Proc().pid())) {
    const std::string cmdline = p.substr(p.find(": ") + 2);
    if (cmdline.rfind("ping ", 0) == 0 || cmdline.rfind("iperf3 ", 0) == 0) out.push_back(p);
  }
  return out;
}
inline bool NoMeasureProcesses(test::RunningAgent& agent) {
  return test::WaitUntil([&] { return MeasureProcesses(agent).empty(); });
}

class AnalysisCommandTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Started()) << agent_.Output();
    ASSERT_TRUE(server_.Ready());
  }
  void TearDown() override {
    EXPECT_TRUE(NoMeasureProcesses(agent_)) << Joined(MeasureProcesses(agent_));
    EXPECT_TRUE(agent_.Stop()) << agent_.Output();
  }

  // The identifier of a new row made by a POST that must succeed.
  std::string create(const std::string& path, const json& body) {
    test::HttpReply r = agent_.Api("POST", "/api" + path, body.dump());
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.status == 200 ? json::parse(r.body)["id"].get<std::string>() : "";
  }
  json get(const std::string& path) {
    test::HttpReply r = agent_.Api("GET", "/api" + path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }
  std::string endpoint(int port) {
    return create(
        "/endpoints",
        {{"name", "ep" + std::to_string(port)}, {"address", "127.0.0.1"}, {"port", port}});
  }
  // A parameter set: latency for a second, and a one-second TCP test when tcp is set.
  std::string params(bool tcp) {
    return create("/params", {{"name", tcp ? "l3+tcp" : "l3"},
                              {"l4Tcp", tcp},
                              {"l4TcpSec", 1},
                              {"l3", true},
                              {"l3Sec", 1}});
  }
  static json request(const std::string& limitType, int64_t limitValue, const json& config) {
    return {{"limit", {{"limitType", limitType}, {"limitValue", limitValue}}}, {"config", config}};
  }
  // The answer to a start request that must fail: status and "val".
  static std::pair<int, std::string> refused(CmdClient& c, const std::string& kind,
                                             const json& body) {
    test::HttpReply r = c.Api("POST", "/" + kind, body.dump());
    std::string val;
    if (r.status != 200 && !r.body.empty() && r.body[0] == '{') val = json::parse(r.body)["val"];
    return {r.status, val};
  }

  test::RunningAgent agent_{"prb", R"("analysis": {"l4": {"intervalBufferMs": 100}})"};
  Iperf3Server server_;
};

} // namespace agent::cmdtest
