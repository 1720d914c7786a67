// The network load against an iperf3 server on 127.0.0.1: the load profiles, both start routes,
// the busy endpoint, and the end by unsubscribing (completed) or DELETE (cancelled).
#include "analysis_fixture.hpp"

namespace agent::cmdtest {
namespace {

using NetworkLoadTest = AnalysisCommandTest;

// The command line of the agent's iperf3 client, once one runs.
std::string loadClient(test::RunningAgent& agent) {
  // Stays empty if no iperf3 client shows up before WaitUntil gives up, so the argument checks
  // below then fail on an empty command line.
  std::string found;
  test::WaitUntil([&] {
    for (const auto& p : MeasureProcesses(agent))
      if (p.find("iperf3 -c") != std::string::npos) found = p.substr(p.find(": ") + 2);
    return !found.empty();
  });
  return found;
}

TEST_F(NetworkLoadTest, ProfilesRunUntilUnsubscribedOrDeleted) {
  CmdClient a(agent_), b(agent_);
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(b.Connect());
  const std::string ep = endpoint(server_.Port());
  struct Case {
    std::string route, mode;
    std::vector<std::string> args, notArgs;
    bool deleted;
  };
  // Each case gives the route, the load profile, text that must and must not appear in the iperf3
  // command line, and how the load ends; "moderate" through loc, for example, expects a 10-second
  // UDP load at 10240K ended by DELETE.
  for (const auto& c : {
           Case{"netload", "unlimited", {"-t 10 ", "-b 1024K", " -u"}, {"-R"}, false},
           Case{"loc", "moderate", {"-t 10 ", "-b 10240K", " -u"}, {}, true},
           Case{"netload", "saturate", {"-t 10 "}, {" -u", "-b "}, false},
       }) {
    SCOPED_TRACE(c.route + " " + c.mode);
    const json config = {{"endpointId", ep}, {"mode", c.mode}, {"sendMode", "send"}, {"iface", ""}};
    // A count of 5 is asked for, yet the starting message must show an unlimited limit with value
    // 0, so the limit a load request carries is replaced.
    const std::string id = a.Start(c.route, request("count", 5, config));
    ASSERT_FALSE(id.empty());
    auto starting = a.WaitForState(id, "starting");
    ASSERT_TRUE(starting);
    EXPECT_EQ((*starting)["data"]["type"], "netload");
    EXPECT_EQ((*starting)["data"]["limit"], json({{"limitType", "unlimited"}, {"limitValue", 0}}));
    EXPECT_EQ((*starting)["data"]["config"], config);

    const std::string client = loadClient(agent_);
    for (const auto& arg : c.args)
      EXPECT_NE(client.find(arg), std::string::npos) << client;
    for (const auto& arg : c.notArgs)
      EXPECT_EQ(client.find(arg), std::string::npos) << client;
    // While this load runs, a second load on the same endpoint is refused as busy.
    EXPECT_EQ(refused(a, "netload", request("", 0, config)),
              std::make_pair(400, std::string("command failure\nendpoint down or busy")));

    // DELETE must end the command as cancelled, unsubscribing as completed. Both clients must hear
    // the end, with no measuring process or listed command left before the next case reuses the
    // endpoint.
    if (c.deleted) {
      EXPECT_EQ(a.Api("DELETE", "/" + id).status, 200);
    } else {
      EXPECT_EQ(a.Api("POST", "/" + id + "/unsubscribe").status, 200);
    }
    const std::string end = c.deleted ? "cancelled" : "completed";
    ASSERT_TRUE(a.WaitForState(id, end));
    ASSERT_TRUE(b.WaitForState(id, end));
    EXPECT_TRUE(NoMeasureProcesses(agent_)) << Joined(MeasureProcesses(agent_));
    EXPECT_EQ(Listing(a), json::array());
  }
}

} // namespace
} // namespace agent::cmdtest
