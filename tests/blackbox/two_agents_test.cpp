// The whole measurement road across two agents on this machine: a test endpoint (mode rsp) on
// HTTPS port 8443 with its generated certificate lends one-shot iperf3 instances to an analyser
// (mode prb) that runs a network test against it, stores the results and hands the instances
// back; endpoint checks, plain and dynamic, reach the same endpoint.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "analysis_fixture.hpp"

namespace agent::cmdtest {
namespace {

constexpr int kEndpointPort = 8443; // where analysers look for a test endpoint's API

// True when nothing listens on the port and it can be bound on every address.
bool PortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The iperf3 processes whose command lines name something under dir (the rsp agent's pid files).
std::vector<std::string> IperfUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::istringstream listing(test::Run({"ps", "-eo", "pid,args"}).out);
  for (std::string line; std::getline(listing, line);)
    if (line.find("iperf3") != std::string::npos && line.find(dir) != std::string::npos)
      out.push_back(line);
  return out;
}

class TwoAgentsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!PortFree(kEndpointPort))
      GTEST_SKIP() << "port " << kEndpointPort << " is taken on this machine: the test endpoint "
                   << "cannot listen where analysers look for it";
    rsp_ = std::make_unique<test::RunningAgent>(
        "rsp",
        R"("l4Server": {"refreshEndpointSec": 1, "dynamicServerCheckSec": 1,
                        "processListFlags": "-eo pid,args", "maxSecondary": 1})",
        nullptr, kEndpointPort, true);
    ASSERT_TRUE(rsp_->Started()) << rsp_->Output();
    prb_ = std::make_unique<test::RunningAgent>(
        "prb", R"("analysis": {"l4": {"intervalBufferMs": 100, "reserveTimeoutMs": 5000}})");
    ASSERT_TRUE(prb_->Started()) << prb_->Output();
  }
  void TearDown() override {
    if (prb_) {
      EXPECT_TRUE(NoMeasureProcesses(*prb_)) << Joined(MeasureProcesses(*prb_));
      EXPECT_TRUE(prb_->Stop()) << prb_->Output();
    }
    if (rsp_) {
      const std::string svc = rsp_->Svc().path();
      EXPECT_TRUE(rsp_->Stop()) << rsp_->Output();
      EXPECT_TRUE(test::WaitUntil([&] { return IperfUnder(svc).empty(); }))
          << Joined(IperfUnder(svc));
    }
  }

  json call(test::RunningAgent& agent, const std::string& method, const std::string& path,
            const json& body = nullptr) {
    test::HttpReply r = agent.Api(method, path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return r.status == 200 && !r.body.empty() ? json::parse(r.body) : json();
  }
  // The rsp agent's running instances.
  json instances() {
    test::HttpClient c;
    test::HttpReply r = c.Get(rsp_->Url("/api/l4server/state"));
    return r.status == 200 ? json::parse(r.body) : json::array();
  }
  size_t dynamicInstances() {
    size_t n = 0;
    for (const auto& i : instances())
      n += i.value("dynamic", false) ? 1 : 0;
    return n;
  }

  std::unique_ptr<test::RunningAgent> rsp_, prb_;
};

TEST_F(TwoAgentsTest, NetworkTestThroughLentInstances) {
  // The rsp side: its API keys, and a server of its own for plain checks.
  json keys;
  ASSERT_TRUE(test::WaitUntil([&] {
    keys = call(*rsp_, "GET", "/api/l4server/apikey");
    return keys.size() == 2;
  }));
  const std::string apiKey = keys[0]["value"];
  const int serverPort = 20000 + static_cast<int>(test::FreePort() % 20000);
  ASSERT_FALSE(call(*rsp_, "POST", "/api/l4server",
                    {{"name", "survey"}, {"port", serverPort}, {"active", true}})
                   .is_null());
  ASSERT_TRUE(test::WaitUntil([&] {
    for (const auto& i : instances())
      if (i["port"] == serverPort) return true;
    return false;
  })) << rsp_->Output();

  // The prb side: the endpoint with the key, a session with one location, a parameter set.
  const std::string ep = call(
      *prb_, "POST", "/api/endpoints",
      {{"name", "rsp"}, {"address", "127.0.0.1"}, {"port", serverPort}, {"apiKey", apiKey}})["id"];
  const std::string params = call(
      *prb_, "POST", "/api/params",
      {{"name", "l3+tcp"}, {"l3", true}, {"l3Sec", 1}, {"l4Tcp", true}, {"l4TcpSec", 1}})["id"];
  const std::string session = call(*prb_, "POST", "/api/sessions", {{"name", "two agents"}})["id"];
  const std::string seq =
      call(*prb_, "POST", "/api/sessions/" + session + "/seq", {{"name", "walk"}})["id"];
  const std::string level =
      call(*prb_, "POST", "/api/plans", {{"name", "floor"}, {"base64", "QUJDRA=="}})["id"];
  const std::string plan =
      call(*prb_, "POST", "/api/sessions/" + session + "/plan", {{"planId", level}})["id"];
  const std::string loc = call(*prb_, "POST", "/api/sessions/" + session + "/loc",
                               {{"x", 1}, {"y", 2}, {"planId", plan}, {"sequenceId", seq}})["id"];
  ASSERT_FALSE(ep.empty() || params.empty() || loc.empty());

  // The network test over REST and the WebSocket.
  CmdClient client(*prb_);
  ASSERT_TRUE(client.Connect());
  const json config = {{"endpointId", ep},          {"sessionId", session},  {"sequenceId", seq},
                       {"locationId", loc},         {"parameterId", params}, {"moving", false},
                       {"useDynamicEndpoint", true}};
  const std::string id = client.Start(
      "nettest", {{"limit", {{"limitType", "count"}, {"limitValue", 2}}}, {"config", config}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(client.WaitForState(id, "completed", 120s)) << prb_->Output();
  std::vector<std::string> results;
  for (const auto& m : client.Seen())
    if (m["msgType"] == "testd") results.push_back(m["data"]["testResultId"]);
  ASSERT_EQ(results.size(), 2u) << prb_->Output();

  std::set<int64_t> ports;
  for (const auto& r : results) {
    const json stored = call(*prb_, "GET", "/api/sessions/" + session + "/result/" + r);
    const json& data = stored["data"];
    EXPECT_EQ(data["dynamicEP"], true) << data["dynamicEPMsg"];
    const json& l3 = data["result"]["l3Result"];
    const json& tcp = data["result"]["l4TcpResult"];
    EXPECT_TRUE(l3["success"]) << l3.dump();
    EXPECT_TRUE(tcp["success"]) << tcp.dump();
    // Real figures: loopback moves far more than a megabit a second and answers pings.
    EXPECT_GT(tcp["data"]["mbps"].get<double>(), 1.0) << tcp.dump();
    EXPECT_EQ(tcp["ip"], "127.0.0.1");
    const int64_t port = tcp["port"];
    EXPECT_GE(port, 50000) << tcp.dump();
    EXPECT_LE(port, 50100) << tcp.dump();
    ports.insert(port);
  }
  EXPECT_FALSE(ports.empty());

  // The rsp side lent instances, was handed them back, and removed them.
  const std::string rspLog = rsp_->Output();
  EXPECT_NE(rspLog.find("reserving dynamic server ports"), std::string::npos) << rspLog;
  EXPECT_NE(rspLog.find("marking dynamic L4 server for release"), std::string::npos) << rspLog;
  EXPECT_TRUE(test::WaitUntil([&] { return dynamicInstances() == 0; }, 30000ms))
      << instances().dump() << "\n"
      << rsp_->Output();
  for (const auto& line : IperfUnder(rsp_->Svc().path()))
    for (int64_t port : ports)
      EXPECT_EQ(line.find(" -p " + std::to_string(port) + " "), std::string::npos) << line;
  EXPECT_EQ(rsp_->Output().find(apiKey), std::string::npos);
  EXPECT_EQ(prb_->Output().find(apiKey), std::string::npos);

  // Endpoint checks, plain and dynamic, both reach the endpoint's layers 3 and 4.
  for (const char* kind : {"epcheck", "depcheck"}) {
    SCOPED_TRACE(kind);
    test::HttpReply r = client.Api("POST", std::string("/") + kind,
                                   json{{"limit", {{"limitType", ""}, {"limitValue", 0}}},
                                        {"config", {{"endpointId", ep}, {"timeout", 30}}}}
                                       .dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const json got = json::parse(r.body);
    EXPECT_EQ(got["l3Ok"], true) << r.body;
    EXPECT_EQ(got["l4Ok"], true) << r.body;
    EXPECT_EQ(got["error"], "") << r.body;
    if (std::string(kind) == "depcheck") {
      EXPECT_EQ(got["isDynamic"], true) << r.body;
    }
  }
  EXPECT_TRUE(test::WaitUntil([&] { return dynamicInstances() == 0; }, 30000ms))
      << instances().dump();
}

} // namespace
} // namespace agent::cmdtest
