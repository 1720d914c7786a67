// The Wi-Fi log and Wi-Fi scan commands with fake scripts in the application directory: line
// filtering, joining, history minutes, scan results of good, invalid, failing, hanging and
// waiting scripts, and the last result kept across a cancelled scan.
#include <fcntl.h>
#include <sys/stat.h>

#include "command_fixture.hpp"

namespace agent::cmdtest {
namespace {

// Tests the wifilog and wifiscan commands in mode prb, using shell scripts the fixture writes into
// the agent's application directory. The log script prints one line naming its history argument
// and then follows a log file that the test appends to, so each "wlogd" message can be traced to a
// written line. The scan script reads its behaviour from the file scan-mode on every run. That
// lets one agent produce good, unparsable, failing, hanging and pipe-blocked scans, whose outcome
// is read back through GET /wifiscan. SetUp connects two clients, and teardown requires that no
// command process remains before the agent stops.
bool isWlogd(const json& m) { return m["msgType"] == "wlogd"; }

// Counts lines holding both texts. An empty second text matches every line, so the first one alone
// decides.
size_t logLines(test::RunningAgent& agent, const std::string& a, const std::string& b) {
  std::istringstream out(agent.Output());
  size_t n = 0;
  for (std::string line; std::getline(out, line);)
    n += line.find(a) != std::string::npos && line.find(b) != std::string::npos ? 1 : 0;
  return n;
}

class CommandWifiTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Started()) << agent_.Output();
    // Creates the empty log file before any script runs, so tail has a file to follow.
    logFile_ = agent_.App().Write("wifi.log", "");
    // Clients are made after the agent has started and are held in pointers, so TearDown can
    // release them before Stop.
    a_ = std::make_unique<CmdClient>(agent_);
    b_ = std::make_unique<CmdClient>(agent_);
    ASSERT_TRUE(a_->Connect());
    ASSERT_TRUE(b_->Connect());
  }
  void TearDown() override {
    EXPECT_TRUE(NoChildren(agent_)) << Joined(CommandProcesses(agent_));
    a_.reset();
    b_.reset();
    EXPECT_TRUE(agent_.Stop()) << agent_.Output();
  }
  // The Wi-Fi log script: one line naming its argument, then the log file as it grows.
  void writeLogScript() {
    // Mode 0755 lets the agent run the script. tail -n +1 -f prints the whole file and then every
    // append, and exec puts tail in the shell's place so that ending the process ends the
    // follower.
    agent_.App().Write("scripts/wifi-log.sh",
                       "#!/bin/sh\n"
                       "echo \"Jan 01 host orvl-torka-unit[7]: wlan9: history $1\"\n"
                       "exec tail -n +1 -f '" +
                           logFile_ + "'\n",
                       0755);
  }
  // The scan script: its behaviour is read from the file "scan-mode" at each run.
  void writeScanScript() {
    const std::string dir = agent_.App().path();
    // In mode ok it prints two access points: the first has ssid net- followed by the script's
    // first argument, the second has rssi 0. wait blocks reading scan-fifo until the test writes
    // to it, and hang replaces the shell with sleep.
    agent_.App().Write(
        "scripts/wifi-scan.sh",
        "#!/bin/sh\n"
        "read mode < '" +
            dir +
            "/scan-mode'\n"
            "ok='[{\"mac\":\"aa:bb:cc:dd:ee:01\",\"rssi\":-40,\"channel\":36,\"freq\":5180,"
            "\"ssid\":\"net-'\"$1\"'\"},"
            "{\"mac\":\"aa:bb:cc:dd:ee:02\",\"rssi\":0,\"channel\":1,\"freq\":2412,\"ssid\":\"x\"}]"
            "'\n"
            "case \"$mode\" in\n"
            "ok) echo \"$ok\" ;;\n"
            "invalid) echo 'no access points today' ;;\n"
            "fail) echo 'scan broke' >&2; exit 1 ;;\n"
            "hang) exec sleep 600 ;;\n"
            "wait) read go < '" +
            dir +
            "/scan-fifo'; echo \"$ok\" ;;\n"
            "esac\n",
        0755);
  }
  void appendLog(const std::string& lines) {
    // Flushed at once so the tail in the running script sees the lines without delay.
    std::ofstream(logFile_, std::ios::app) << lines << std::flush;
  }
  void scanMode(const std::string& mode) { agent_.App().Write("scan-mode", mode + "\n"); }
  // Checks the status itself and returns null json for anything but 200, so callers expecting an
  // error still get a value.
  json lastScan(long wantStatus = 200) {
    test::HttpReply r = a_->Api("GET", "/wifiscan");
    EXPECT_EQ(r.status, wantStatus) << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }
  // Always asks for a count limit of 3. The listing below shows the agent stores unlimited for
  // wifilog.
  json logRequest(int64_t minutes) {
    return {{"limit", {{"limitType", "count"}, {"limitValue", 3}}},
            {"config", {{"historyMinutes", minutes}}}};
  }

  // The expectations below rely on these settings for the interface wlan9 and the script names.
  test::RunningAgent agent_{"prb", kWifiSettings};
  std::string logFile_;
  std::unique_ptr<CmdClient> a_, b_;
};

TEST_F(CommandWifiTest, WifiLogFiltersLinesForEverySubscriber) {
  // Without its script the command ends at once.
  const std::string missing = a_->Start("wifilog", logRequest(1));
  ASSERT_TRUE(a_->WaitForState(missing, "completed"));
  // The failed start is logged exactly once.
  EXPECT_EQ(logLines(agent_, "exec failed", "wifi-log.sh"), 1u) << agent_.Output();

  writeLogScript();
  const std::string id = a_->Start("wifilog", logRequest(4));
  ASSERT_TRUE(a_->WaitForState(id, "starting"));
  ASSERT_TRUE(a_->WaitFor(isWlogd));
  // The unit tag and interface are cut out of the line, leaving two spaces. history 4 is the
  // requested minutes, which reach the script as $1.
  EXPECT_EQ(a_->Seen().back()["data"]["val"], "Jan 01 host  history 4");

  // A second request joins: same command, no "starting", the first history value kept.
  EXPECT_EQ(b_->Start("wifilog", logRequest(9)), id);
  json list = Listing(*a_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["config"], json({{"historyMinutes", 4}}));
  // The requested count of 3 is replaced by an unlimited limit.
  EXPECT_EQ(list[0]["limit"], json({{"limitType", "unlimited"}, {"limitValue", 0}}));
  std::vector<std::string> both = {a_->Id(), b_->Id()};
  // The listing is compared with both ids in sorted order.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(list[0]["subscribers"], json(both));

  // Only the first and last lines carry the unit tag followed by wlan9 after a date and host. The
  // others name another interface, another process, lack the leading part or are empty, and are
  // dropped.
  appendLog("Feb 02 host orvl-torka-unit[7]: wlan9: CTRL-EVENT-CONNECTED\n"
            "Feb 02 host orvl-torka-unit[7]: eth0: other interface\n"
            "Feb 02 host kernel: wlan9: other unit\n"
            "orvl-torka-unit[7]: wlan9: unit at the start\n"
            "\n"
            "Feb 02 host orvl-torka-unit[7]: wlan9: END\n");
  const std::vector<std::string> want = {"Feb 02 host  CTRL-EVENT-CONNECTED", "Feb 02 host  END"};
  for (auto* c : {a_.get(), b_.get()}) {
    ASSERT_TRUE(c->WaitFor(
        [](const json& m) { return isWlogd(m) && m["data"]["val"] == "Feb 02 host  END"; }));
    std::vector<std::string> got;
    for (const auto& m : c->Seen())
      if (isWlogd(m) && m["data"]["val"] != "Jan 01 host  history 4")
        got.push_back(m["data"]["val"]);
    EXPECT_EQ(got, want);
  }
  // Joining does not resend the starting state.
  EXPECT_EQ(b_->CountSeen([](const json& m) { return IsState(m, "starting"); }), 0u);

  // One subscriber leaving keeps the command; DELETE ends it for everybody.
  EXPECT_EQ(a_->Api("POST", "/" + id + "/unsubscribe").status, 200);
  ASSERT_EQ(Listing(*a_).size(), 1u);
  EXPECT_EQ(b_->Api("DELETE", "/" + id).status, 200);
  ASSERT_TRUE(a_->WaitForState(id, "cancelled"));
  ASSERT_TRUE(b_->WaitForState(id, "cancelled"));
  EXPECT_EQ(Listing(*a_), json::array());
}

TEST_F(CommandWifiTest, WifiLogHistoryMinutesAreLimited) {
  writeLogScript();
  // Values above 10 and below 0 both become 10, while 0 and 10 pass unchanged, as shown by the
  // script's first line.
  for (auto [given, used] :
       std::vector<std::pair<int64_t, int64_t>>{{25, 10}, {-3, 10}, {0, 0}, {10, 10}}) {
    const std::string id = a_->Start("wifilog", logRequest(given));
    auto line = a_->WaitFor(isWlogd);
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["data"]["val"], "Jan 01 host  history " + std::to_string(used)) << given;
    EXPECT_EQ(a_->Api("DELETE", "/" + id).status, 200);
    ASSERT_TRUE(a_->WaitForState(id, "cancelled"));
    // Each cancelled script must be gone before the next round starts.
    ASSERT_TRUE(NoChildren(agent_));
  }
}

TEST_F(CommandWifiTest, WifiScanResults) {
  // No result exists before the first scan.
  lastScan(404);
  writeScanScript();
  // In the first ok case only the first access point is expected, so the one with rssi 0 is
  // dropped, and its ssid net-wlan9 comes from the interface argument. The second ok case has a
  // null scan, so only success and message are checked.
  struct {
    std::string mode;
    bool success;
    std::string message;
    json scan;
  } cases[] = {
      {"ok", true, "",
       json::parse(R"([{"mac":"aa:bb:cc:dd:ee:01","rssi":-40,"channel":36,"freq":5180,)"
                   R"("ssid":"net-wlan9"}])")},
      {"invalid", false, "failed to parse scan result: ", nullptr},
      {"fail", false, "scan failed: exit status 1", nullptr},
      {"ok", true, "", nullptr},
  };
  for (const auto& c : cases) {
    scanMode(c.mode);
    // No limit is sent; the agent sets a count of 1 itself.
    const std::string id = a_->Start("wifiscan", {{"config", json::object()}});
    auto starting = a_->WaitForState(id, "starting");
    ASSERT_TRUE(starting) << c.mode;
    EXPECT_EQ((*starting)["data"]["limit"], json({{"limitType", "count"}, {"limitValue", 1}}));
    EXPECT_EQ((*starting)["data"]["config"], json::object());
    // b never subscribed but still sees the completed state, after which the result is ready.
    ASSERT_TRUE(b_->WaitForState(id, "completed")) << c.mode;
    json r = lastScan();
    EXPECT_EQ(r["success"], c.success) << c.mode;
    EXPECT_EQ(r["interface"], "wlan9");
    // rfind from 0 checks that the message starts with the expected text; failure messages
    // continue with details.
    EXPECT_EQ(r["message"].get<std::string>().rfind(c.message, 0), 0u) << r.dump();
    if (!c.scan.is_null()) {
      EXPECT_EQ(r["scan"], c.scan);
    }
    if (!c.success) {
      EXPECT_TRUE(r["scan"].is_null()) << r.dump();
    }
  }
  // All four runs are logged with the script path followed by the interface as its only argument.
  EXPECT_EQ(logLines(agent_, "adding wifi scan command", R"(/scripts/wifi-scan.sh","wlan9"])"), 4u);

  // A hanging scan cancelled by DELETE leaves the last result as it was.
  const json before = lastScan();
  scanMode("hang");
  const std::string id = a_->Start("wifiscan", json::object());
  // DELETE is sent only once sleep 600 runs as a child, so there is a process to end.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Joined(CommandProcesses(agent_)).find("sleep 600") != std::string::npos; }));
  EXPECT_EQ(a_->Api("DELETE", "/" + id).status, 200);
  ASSERT_TRUE(b_->WaitForState(id, "cancelled"));
  ASSERT_TRUE(NoChildren(agent_));
  // Waits for two removal lines naming this id before reading the result, so the cancelled scan
  // has finished its own end.
  ASSERT_TRUE(test::WaitUntil([&] { return logLines(agent_, "remove command request", id) == 2; }));
  EXPECT_EQ(lastScan(), before);
  // The cancellation is logged once.
  EXPECT_EQ(logLines(agent_, "wifi scan cancelled", ""), 1u);
}

TEST_F(CommandWifiTest, WifiScanJoinsAndRunsWithoutSubscribers) {
  writeScanScript();
  scanMode("wait");
  // The script blocks opening this pipe for reading until a writer appears.
  const std::string fifo = agent_.App().Join("scan-fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string id = a_->Start("wifiscan", json::object());
  ASSERT_TRUE(a_->WaitForState(id, "starting"));
  // The same id comes back: the running scan is joined, not restarted.
  EXPECT_EQ(b_->Start("wifiscan", json::object()), id);
  EXPECT_EQ(a_->Api("POST", "/" + id + "/unsubscribe").status, 200);
  EXPECT_EQ(b_->Api("POST", "/" + id + "/unsubscribe").status, 200);
  // With no subscribers left, the scan still runs and stays listed.
  json list = Listing(*a_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["subscribers"], json::array());

  // The script waits for a reader of the pipe; it goes on once the test writes to it.
  int fd = -1;
  ASSERT_TRUE(
      test::WaitUntil([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  // Writing go lets the script's read return and print the ok result.
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
  // Both clients see the completion, although neither is subscribed any more.
  ASSERT_TRUE(a_->WaitForState(id, "completed"));
  ASSERT_TRUE(b_->WaitForState(id, "completed"));
  EXPECT_EQ(b_->CountSeen([](const json& m) { return IsState(m, "starting"); }), 0u);
  EXPECT_EQ(lastScan()["success"], true);
  EXPECT_EQ(Listing(*a_), json::array());
}

} // namespace
} // namespace agent::cmdtest
