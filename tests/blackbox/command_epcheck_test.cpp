// The endpoint checks against iperf3 and ping on 127.0.0.1: a running server, no server, a check
// that runs out of time and a dynamic check the endpoint cannot serve, each answered in the HTTP
// reply with the state messages to the requesting client.
#include "analysis_fixture.hpp"

namespace agent::cmdtest {
namespace {

using EndpointCheckTest = AnalysisCommandTest;

TEST_F(EndpointCheckTest, AnswersWhatTheCheckFound) {
  CmdClient a(agent_);
  ASSERT_TRUE(a.Connect());
  const std::string running = endpoint(server_.Port());
  const std::string silent = endpoint(test::FreePort()); // nobody serves iperf3 there
  struct Case {
    const char* what;
    std::string kind, endpointId;
    int timeout;
    bool l3Ok, l4Ok;
    std::string error; // "*": any non-empty text
    bool l4ErrSet;
    std::string requesterState;
  };
  const std::string late = "failed to complete check in allowed time";
  for (const auto& c : {
           Case{"running server", "epcheck", running, 0, true, true, "", false, "completed"},
           Case{"no server", "epcheck", silent, 20, true, false, "", true, "completed"},
           Case{"time-out", "epcheck", running, 2, false, false, late, false, "cancelled"},
           Case{"dynamic without key", "depcheck", running, 0, true, true, "missing api key", false,
                "completed"},
       }) {
    SCOPED_TRACE(c.what);
    const json body = request("", 0, {{"endpointId", c.endpointId}, {"timeout", c.timeout}});
    const auto began = Clock::now();
    test::HttpReply r = a.Api("POST", "/" + c.kind, body.dump());
    const auto took = Clock::now() - began;
    ASSERT_EQ(r.status, 200) << r.body;
    json got = json::parse(r.body);
    EXPECT_EQ(got["endpointId"], c.endpointId);
    EXPECT_EQ(got["l3Ok"], c.l3Ok) << r.body;
    EXPECT_EQ(got["l4Ok"], c.l4Ok) << r.body;
    EXPECT_EQ(got["error"], c.error) << r.body;
    EXPECT_EQ(got["l3Err"], "") << r.body;
    EXPECT_EQ(!got["l4Err"].get<std::string>().empty(), c.l4ErrSet) << r.body;
    EXPECT_EQ(got.contains("isDynamic"), c.kind == "depcheck") << r.body;
    if (c.kind == "depcheck") {
      EXPECT_EQ(got["isDynamic"], false);
    }
    if (c.timeout == 2) {
      EXPECT_GE(took, 2s);
      EXPECT_LT(took, 3s); // the tests themselves take three seconds
    }

    // "starting", the outcome to the requester, then "completed" to every client.
    auto starting = a.WaitFor([](const json& m) { return IsState(m, "starting"); });
    ASSERT_TRUE(starting);
    const std::string id = (*starting)["data"]["id"];
    EXPECT_EQ((*starting)["data"]["type"], "epcheck");
    EXPECT_EQ((*starting)["data"]["limit"], json({{"limitType", "count"}, {"limitValue", 1}}));
    auto outcome = a.WaitForState(id, c.requesterState);
    ASSERT_TRUE(outcome);
    EXPECT_EQ((*outcome)["data"]["subscribers"], json::array({a.Id()}));
    auto removed = a.WaitForState(id, "completed");
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["data"]["subscribers"], json::array());
    EXPECT_EQ(Listing(a), json::array());
    EXPECT_TRUE(NoMeasureProcesses(agent_)) << Joined(MeasureProcesses(agent_));
  }
}

TEST_F(EndpointCheckTest, UnknownEndpointIsRefused) {
  CmdClient a(agent_);
  ASSERT_TRUE(a.Connect());
  for (const char* kind : {"epcheck", "depcheck"})
    EXPECT_EQ(refused(a, kind, request("", 0, {{"endpointId", "nosuchendpoint"}})),
              std::make_pair(400, std::string("command failure\ninvalid configuration")));
}

} // namespace
} // namespace agent::cmdtest
