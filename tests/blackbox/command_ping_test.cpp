// The ping command and the generic command routes, with the real ping to 127.0.0.1: streamed
// lines, count limits, unsubscribing, DELETE, departed clients and the routes of mode rsp.
#include "command_fixture.hpp"

namespace agent::cmdtest {
namespace {

bool isPingd(const json& m) { return m["msgType"] == "pingd"; }

// Number of agent log lines holding all the given texts.
size_t logLines(test::RunningAgent& agent, const std::vector<std::string>& texts) {
  // Scans all output captured so far. A line counts once however often a text occurs in it, and
  // with an empty list every line counts.
  std::istringstream out(agent.Output());
  size_t n = 0;
  for (std::string line; std::getline(out, line);) {
    bool all = true;
    for (const auto& t : texts)
      all = all && line.find(t) != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

class CommandPingTest : public ::testing::Test {
protected:
  // A failed start stops the test before any client connects, and the captured output explains
  // why.
  void SetUp() override { ASSERT_TRUE(agent_.Started()) << agent_.Output(); }
  void TearDown() override {
    // Checked before Stop, so a command process left behind by the test is reported here instead
    // of being ended quietly by the shutdown.
    EXPECT_TRUE(NoChildren(agent_)) << Joined(CommandProcesses(agent_));
    EXPECT_TRUE(agent_.Stop()) << agent_.Output();
  }
  test::RunningAgent agent_{"prb"};
};

TEST_F(CommandPingTest, CountLimitStreamsEveryLineThenCompletes) {
  CmdClient a(agent_), b(agent_);
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(b.Connect());
  const std::string id = a.Start("ping", PingRequest("127.0.0.1", 3));
  // Command ids are ten characters long, the same length as the unknown ids used in the error
  // cases.
  ASSERT_EQ(id.size(), 10u);

  auto starting = a.WaitForState(id, "starting");
  ASSERT_TRUE(starting);
  // Compared as dumped text, so key order matters as well as values. The timestamp is copied from
  // the message because it cannot be predicted, and only the starting client is listed as a
  // subscriber.
  EXPECT_EQ(starting->dump(), json({{"msgType", "cmd"},
                                    {"data",
                                     {{"state", "starting"},
                                      {"id", id},
                                      {"type", "ping"},
                                      {"limit", {{"limitType", "count"}, {"limitValue", 3}}},
                                      {"config", {{"ip", "127.0.0.1"}, {"iface", ""}}},
                                      {"subscribers", {a.Id()}}}},
                                    {"ts", (*starting)["ts"]}})
                                  .dump());
  auto completed = a.WaitForState(id, "completed");
  ASSERT_TRUE(completed);
  // Once the count is reached, the final state message carries an empty subscriber list.
  EXPECT_EQ((*completed)["data"]["subscribers"], json::array());

  std::vector<std::string> lines;
  for (const auto& m : a.Seen())
    if (isPingd(m)) lines.push_back(m["data"]["val"]);
  // At least five lines: the header, three replies and the statistics line.
  ASSERT_GE(lines.size(), 5u) << a.Seen().size();
  // rfind from position 0 returns 0 only when the first line starts with the header.
  EXPECT_EQ(lines[0].rfind("PING 127.0.0.1", 0), 0u) << lines[0];
  size_t replies = 0;
  for (const auto& l : lines) {
    EXPECT_FALSE(l.empty());
    // Each message carries one output line with its newline removed.
    EXPECT_EQ(l.find('\n'), std::string::npos);
    replies += l.find("icmp_seq=") != std::string::npos ? 1 : 0;
  }
  // One reply line per count, recognised by icmp_seq=, so exactly 3 here.
  EXPECT_EQ(replies, 3u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "--- 127.0.0.1 ping statistics ---"),
            lines.end());

  // The other client sees only the final state.
  ASSERT_TRUE(b.WaitForState(id, "completed"));
  // The filter covers both state and output messages, so a count of 1 shows that b got neither the
  // starting state nor any line.
  EXPECT_EQ(b.CountSeen([](const json& m) { return m["msgType"] == "cmd" || isPingd(m); }), 1u);
  EXPECT_EQ(Listing(a), json::array());
  // The logged argument list shows that a count of 3 becomes -c 3 and that an empty interface adds
  // no -I.
  EXPECT_EQ(logLines(agent_, {"adding ping command", R"(["ping","127.0.0.1","-c","3"])"}), 1u);
}

TEST_F(CommandPingTest, RequestErrors) {
  CmdClient a(agent_);
  ASSERT_TRUE(a.Connect());
  // Each case pairs a request with the exact status and body. Bad addresses get 500 with the
  // reason in val, unparsable or wrongly typed bodies get 400, and unknown ids get 404.
  struct {
    std::string method, path, body;
    long status;
    std::string answer;
  } cases[] = {
      {"POST", "/ping", PingRequest("256.1.1.1", 1).dump(), 500,
       R"({"val":"256.1.1.1 is not a valid IP v4 address"})"},
      {"POST", "/ping", PingRequest("", 1).dump(), 500,
       R"({"val":" is not a valid IP v4 address"})"},
      {"POST", "/ping", "{not json", 400, "Bad Request"},
      {"POST", "/ping", R"({"limit": {"limitValue": "5"}})", 400, "Bad Request"},
      {"POST", "/ping", "", 400, "Bad Request"},
      {"DELETE", "/abcdefghij", "", 404, "Not Found"},
      {"POST", "/abcdefghij/unsubscribe", "", 404, "Not Found"},
      // No endpoint is stored, and a network test needs a limit, a session and a sequence.
      {"POST", "/epcheck", "{}", 400, R"({"val":"command failure\ninvalid configuration"})"},
      {"POST", "/netload", "{}", 400, R"({"val":"command failure\ninvalid configuration"})"},
      {"POST", "/loc", "{}", 400, R"({"val":"command failure\ninvalid configuration"})"},
      {"POST", "/nettest", "{}", 400, R"({"val":"command failure\ninvalid configuration"})"},
      {"POST", "/nettest", "[1", 400, "Bad Request"},
      {"PATCH", "/abcdefghij/loc/x", "", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    test::HttpReply r = a.Api(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.path << " " << c.body;
  }
  test::HttpClient anonymous;
  // A client made outside CmdClient, without its connection, is refused the listing with 400.
  EXPECT_EQ(anonymous.Get(agent_.Url("/api/cmd")).status, 400);
  EXPECT_EQ(Listing(a), json::array());
  // Nothing was started, so the first state message is that of the next command.
  const std::string next = a.Start("ping", PingRequest("127.0.0.1", 1));
  ASSERT_TRUE(a.WaitForState(next, "completed"));
  // Exactly two state messages, the starting and completed states of the new command, so none of
  // the refused requests produced one.
  EXPECT_EQ(a.CountSeen([](const json& m) { return m["msgType"] == "cmd"; }), 2u);
}

TEST_F(CommandPingTest, UnlimitedRunsUntilItsLastSubscriberLeaves) {
  CmdClient a(agent_);
  ASSERT_TRUE(a.Connect());
  // Count 0 gives an unlimited limit, and the interface lo is passed to ping as -I lo, as the log
  // check below shows.
  const std::string id = a.Start("ping", PingRequest("127.0.0.1", 0, "lo"));
  // Waiting for a line with icmp_seq=2 shows the command keeps running past its first replies
  // before it is listed.
  ASSERT_TRUE(a.WaitFor([](const json& m) {
    return isPingd(m) &&
           m["data"]["val"].get<std::string>().find("icmp_seq=2") != std::string::npos;
  }));
  json list = Listing(a);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].dump(), json({{"state", "running"},
                                  {"id", id},
                                  {"type", "ping"},
                                  {"limit", {{"limitType", "unlimited"}, {"limitValue", 0}}},
                                  {"config", {{"ip", "127.0.0.1"}, {"iface", "lo"}}},
                                  {"subscribers", {a.Id()}}})
                                .dump());
  EXPECT_EQ(logLines(agent_, {"adding ping command", R"(["ping","127.0.0.1","-I","lo"])"}), 1u);

  // Leaving as the only subscriber ends the command: it is reported completed, never cancelled.
  EXPECT_EQ(a.Api("POST", "/" + id + "/unsubscribe").status, 200);
  ASSERT_TRUE(a.WaitForState(id, "completed"));
  EXPECT_EQ(a.CountSeen([](const json& m) { return IsState(m, "cancelled"); }), 0u);
  EXPECT_EQ(Listing(a), json::array());
  // The command is gone, so the same id is now unknown.
  EXPECT_EQ(a.Api("POST", "/" + id + "/unsubscribe").status, 404);
}

TEST_F(CommandPingTest, DeleteCancelsOnceForEveryClient) {
  CmdClient a(agent_), b(agent_);
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(b.Connect());
  // A negative count still starts a running ping process, which the DELETE below ends.
  const std::string id = a.Start("ping", PingRequest("127.0.0.1", -4));
  ASSERT_TRUE(a.WaitFor(isPingd));
  // Exactly one child process: this ping.
  ASSERT_EQ(CommandProcesses(agent_).size(), 1u);

  // Any client may delete any command.
  EXPECT_EQ(b.Api("DELETE", "/" + id).status, 200);
  ASSERT_TRUE(a.WaitForState(id, "cancelled"));
  ASSERT_TRUE(b.WaitForState(id, "cancelled"));
  // A second DELETE finds no command.
  EXPECT_EQ(b.Api("DELETE", "/" + id).status, 404);
  // The worker's own end finds the command gone and reports nothing more: once it has run, a
  // later command's messages come after anything it could have sent.
  ASSERT_TRUE(test::WaitUntil([&] {
    return logLines(agent_, {"remove command request", id}) >= 3;
  })) << agent_.Output();
  ASSERT_TRUE(NoChildren(agent_));
  const std::string next = a.Start("ping", PingRequest("127.0.0.1", 1));
  ASSERT_TRUE(b.WaitForState(next, "completed"));
  // Each client counts exactly one non-starting state for the deleted command, the cancelled one,
  // even after the next command has completed.
  for (auto* c : {&a, &b})
    EXPECT_EQ(c->CountSeen([&](const json& m) {
      return m["msgType"] == "cmd" && m["data"]["id"] == id && m["data"]["state"] != "starting";
    }),
              1u);
}

TEST_F(CommandPingTest, DepartedClientLosesItsCommandsAfterTheRejoinWindow) {
  CmdClient a(agent_), b(agent_);
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(b.Connect());
  const std::string mine = a.Start("ping", PingRequest("127.0.0.1", 0));
  const std::string theirs = b.Start("ping", PingRequest("127.0.0.1", 0));
  ASSERT_TRUE(a.WaitFor(isPingd));
  // Time taken just before a leaves, to measure how long its commands outlive the connection.
  const auto dropped = Clock::now();
  a.Drop();
  // b is not subscribed to a's command but still receives its final state.
  ASSERT_TRUE(b.WaitForState(mine, "completed"));
  // a's command is kept for at least 4.5 seconds after a is gone.
  EXPECT_GE(Clock::now() - dropped, 4500ms);
  json list = Listing(b);
  ASSERT_EQ(list.size(), 1u);
  // Only b's own command survives a's departure.
  EXPECT_EQ(list[0]["id"], theirs);
  // Ending it here leaves no child process for the teardown check.
  EXPECT_EQ(b.Api("DELETE", "/" + theirs).status, 200);
}

TEST_F(CommandPingTest, StopEndsRunningCommands) {
  CmdClient a(agent_);
  ASSERT_TRUE(a.Connect());
  a.Start("ping", PingRequest("127.0.0.1", 0));
  a.Start("ping", PingRequest("127.0.0.1", 0));
  // Both pings must be running as processes before Stop, so the shutdown has two commands to end.
  ASSERT_TRUE(test::WaitUntil([&] { return CommandProcesses(agent_).size() == 2; }));
  const auto children = CommandProcesses(agent_);
  EXPECT_TRUE(agent_.Stop()) << agent_.Output();
  for (const auto& c : children)
    EXPECT_FALSE(std::filesystem::exists("/proc/" + c.substr(0, c.find(':')))) << c;
  // One cancelling log line per running command.
  EXPECT_EQ(logLines(agent_, {"cancelling command"}), 2u);
}

TEST(CommandRspModeTest, OnlyGenericRoutesAndPing) {
  // Not the fixture's agent, so it is started, checked and stopped by hand.
  test::RunningAgent agent("rsp");
  ASSERT_TRUE(agent.Started()) << agent.Output();
  CmdClient a(agent);
  ASSERT_TRUE(a.Connect());
  for (const char* path :
       {"/wifilog", "/wifiscan", "/epcheck", "/depcheck", "/netload", "/loc", "/nettest"})
    EXPECT_EQ(a.Api("POST", path, "{}").status, 404) << path;
  EXPECT_EQ(a.Api("GET", "/wifiscan").status, 404);
  EXPECT_EQ(a.Api("PATCH", "/abcdefghij/loc/x").status, 404);
  EXPECT_EQ(a.Api("DELETE", "/abcdefghij").status, 404);
  // Ping still runs in this mode and completes with its count of 1.
  const std::string id = a.Start("ping", PingRequest("127.0.0.1", 1));
  ASSERT_TRUE(a.WaitForState(id, "completed"));
  EXPECT_EQ(Listing(a), json::array());
  EXPECT_TRUE(NoChildren(agent));
  EXPECT_TRUE(agent.Stop());
}

} // namespace
} // namespace agent::cmdtest
