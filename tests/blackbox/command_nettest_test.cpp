// The network test against iperf3 and ping on 127.0.0.1: results stored as session tests at the
// operator's locations with "testd" to the starting client, location updates while moving, and
// the answers to incomplete requests, busy endpoints and location updates of other commands.
#include "analysis_fixture.hpp"

namespace agent::cmdtest {
namespace {

// Gives each test a session with one sequence, a plan placed in that session and four locations on
// it, at (0,0) to (3,3), so results can be stored and looked up by location.
class NetworkTestCommandTest : public AnalysisCommandTest {
protected:
  void SetUp() override {
    AnalysisCommandTest::SetUp();
    // The order matters: the sequence and the session plan need the session's identifier, and each
    // location needs both the session plan and the sequence.
    session_ = create("/sessions", {{"name", "survey"}});
    sequence_ = create("/sessions/" + session_ + "/seq", {{"name", "walk"}});
    const std::string level = create("/plans", {{"name", "floor"}, {"base64", "QUJDRA=="}});
    plan_ = create("/sessions/" + session_ + "/plan", {{"planId", level}});
    for (int i = 0; i < 4; i++)
      locations_.push_back(
          create("/sessions/" + session_ + "/loc",
                 {{"x", i}, {"y", i}, {"planId", plan_}, {"sequenceId", sequence_}}));
  }
  // Every request starts at the first location; a moving test gathers more through PATCH
  // /<id>/loc/<location>.
  json config(const std::string& endpointId, const std::string& paramsId, bool moving) {
    return {{"endpointId", endpointId},    {"sessionId", session_},   {"sequenceId", sequence_},
            {"locationId", locations_[0]}, {"parameterId", paramsId}, {"moving", moving}};
  }
  // The location identifiers of a stored result, in order.
  std::vector<std::string> locationsOf(const std::string& resultId) {
    json r = get("/sessions/" + session_ + "/result/" + resultId);
    std::vector<std::string> ids;
    for (const auto& l : r["locations"])
      ids.push_back(l["locationId"]);
    return ids;
  }
  static bool isTestd(const json& m) { return m["msgType"] == "testd"; }

  std::string session_, sequence_, plan_;
  std::vector<std::string> locations_;
};

TEST_F(NetworkTestCommandTest, CountLimitStoresEveryResultAtTheLocation) {
  CmdClient a(agent_), b(agent_);
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(b.Connect());
  const std::string ep = endpoint(server_.Port());
  const std::string id = a.Start("nettest", request("count", 3, config(ep, params(true), false)));
  ASSERT_FALSE(id.empty());
  auto starting = a.WaitForState(id, "starting");
  ASSERT_TRUE(starting);
  EXPECT_EQ((*starting)["data"]["type"], "nettest");
  EXPECT_EQ((*starting)["data"]["limit"], json({{"limitType", "count"}, {"limitValue", 3}}));
  // Leaving does not stop a network test: its results are still stored and announced.
  EXPECT_EQ(a.Api("POST", "/" + id + "/unsubscribe").status, 200);

  // A count of 3 runs three tests one after another, hence the longer 90-second limit.
  ASSERT_TRUE(a.WaitForState(id, "completed", 90s));
  std::vector<std::string> results;
  // WaitForState kept every message it read on the way to completed in Seen(), so the testd
  // messages that arrived earlier are all found here.
  for (const auto& m : a.Seen())
    if (isTestd(m)) {
      EXPECT_EQ(m["data"]["commandId"], id);
      results.push_back(m["data"]["testResultId"]);
    }
  // One testd per counted test: three for a limit of 3, each tied to this command.
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    // Without moving, each result is stored at the starting location only.
    EXPECT_EQ(locationsOf(r), std::vector<std::string>{locations_[0]});
    json stored = get("/sessions/" + session_ + "/result/" + r);
    EXPECT_EQ(stored["sequenceId"], sequence_);
    EXPECT_TRUE(stored["data"]["result"]["l3Result"]["success"]) << stored.dump();
    EXPECT_TRUE(stored["data"]["result"]["l4TcpResult"]["success"]) << stored.dump();
  }
  json listed = get("/sessions/" + session_ + "/seq/" + sequence_ + "/result");
  // The last result must also show up in the sequence's result listing.
  EXPECT_NE(listed.dump().find(results[2]), std::string::npos) << listed.dump();
  // Only the starting client hears of the results.
  ASSERT_TRUE(b.WaitForState(id, "completed"));
  // b read everything up to completed, so a count of zero means it never got a testd.
  EXPECT_EQ(b.CountSeen(isTestd), 0u);
  EXPECT_EQ(Listing(a), json::array());
}

TEST_F(NetworkTestCommandTest, MovingTestsCollectTheLocationsReachedMeanwhile) {
  CmdClient a(agent_);
  ASSERT_TRUE(a.Connect());
  const std::string ep = endpoint(server_.Port());
  // With moving set and a count of 2, the first result should hold the starting location plus the
  // two moves made before it (locations 0, 1, 2); the second starts at the location current when
  // it begins (2) and adds the move made meanwhile (3).
  const std::string id = a.Start("nettest", request("count", 2, config(ep, params(false), true)));
  ASSERT_FALSE(id.empty());
  auto move = [&](const std::string& loc) {
    return a.Api("PATCH", "/" + id + "/loc/" + loc).status;
  };
  EXPECT_EQ(move(locations_[1]), 200);
  EXPECT_EQ(move(locations_[2]), 200);
  // The moves are made before the first result is read, so they fall within the first test.
  auto first = a.WaitFor(isTestd, 60s);
  ASSERT_TRUE(first);
  EXPECT_EQ(move(locations_[3]), 200);
  auto second = a.WaitFor(isTestd, 60s);
  ASSERT_TRUE(second);
  ASSERT_TRUE(a.WaitForState(id, "completed"));

  EXPECT_EQ(locationsOf((*first)["data"]["testResultId"]),
            (std::vector<std::string>{locations_[0], locations_[1], locations_[2]}));
  EXPECT_EQ(locationsOf((*second)["data"]["testResultId"]),
            (std::vector<std::string>{locations_[2], locations_[3]}));
  // The command has ended.
  EXPECT_EQ(move(locations_[0]), 404);
}

TEST_F(NetworkTestCommandTest, RefusedRequestsAndBusyEndpoint) {
  CmdClient a(agent_);
  ASSERT_TRUE(a.Connect());
  const std::string ep = endpoint(server_.Port());
  const std::string ps = params(false);
  const std::string invalid = "command failure\ninvalid configuration";
  const std::string busy = "command failure\nendpoint down or busy";

  // Each case breaks one part of an otherwise valid request: an empty session or sequence, or an
  // identifier that names no stored parameters or endpoint.
  json noSession = config(ep, ps, false);
  noSession["sessionId"] = "";
  json noSequence = config(ep, ps, false);
  noSequence["sequenceId"] = "";
  json unknownParams = config(ep, "00000000-0000-4000-8000-000000000000", false);
  json unknownEndpoint = config("00000000-0000-4000-8000-000000000000", ps, false);
  struct Case {
    const char* what;
    json body;
  };
  // A zero limit and an empty limit kind are refused as invalid configuration too, like the bad
  // identifiers; none may leave a command listed.
  for (const auto& c : {Case{"limit 0", request("count", 0, config(ep, ps, false))},
                        Case{"no limit kind", request("", 3, config(ep, ps, false))},
                        Case{"no session", request("count", 3, noSession)},
                        Case{"no sequence", request("count", 3, noSequence)},
                        Case{"unknown parameters", request("count", 3, unknownParams)},
                        Case{"unknown endpoint", request("count", 3, unknownEndpoint)}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refused(a, "nettest", c.body), std::make_pair(400, invalid));
  }
  EXPECT_EQ(Listing(a), json::array());

  // A running test makes its endpoint busy for every command that uses endpoints.
  const std::string id = a.Start("nettest", request("time", 600, config(ep, ps, false)));
  ASSERT_FALSE(id.empty());
  // The 600-second time-limited test holds the endpoint, so a second network test, a network load
  // and an endpoint check on it all answer busy.
  EXPECT_EQ(refused(a, "nettest", request("count", 1, config(ep, ps, false))),
            std::make_pair(400, busy));
  EXPECT_EQ(refused(a, "netload", request("", 0, {{"endpointId", ep}})), std::make_pair(400, busy));
  EXPECT_EQ(refused(a, "epcheck", request("", 0, {{"endpointId", ep}})), std::make_pair(400, busy));

  // Location updates belong to network tests only.
  const std::string ping = a.Start("ping", PingRequest("127.0.0.1", 0));
  // A location update sent to a ping command is a server error with its text in a val field, while
  // an unknown command identifier is 404.
  test::HttpReply r = a.Api("PATCH", "/" + ping + "/loc/" + locations_[1]);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"val":"invalid command type"})");
  EXPECT_EQ(a.Api("PATCH", "/nosuchcmd/loc/x").status, 404);

  // Both commands are deleted so nothing outlives the test; the deleted network test must end as
  // cancelled.
  EXPECT_EQ(a.Api("DELETE", "/" + ping).status, 200);
  EXPECT_EQ(a.Api("DELETE", "/" + id).status, 200);
  ASSERT_TRUE(a.WaitForState(id, "cancelled"));
}

} // namespace
} // namespace agent::cmdtest
