// The system routes of the real agent with stand-in device scripts: state refresh, Wi-Fi link
// readings forwarded as "wlinkd", system control, software update and the monitor list.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_fixture.hpp"
#include "support/http_client.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

using json = nlohmann::json;
using test::RunningAgent;
using test::TempDir;
using namespace std::chrono_literals;

// Source directories for the device scripts and for the recorded link reports.
const std::string kFakes = std::string(AGENT_FAKES_DIR) + "/system/";
const std::string kReports = std::string(AGENT_FAKES_DIR) + "/wifilink/";

// The first network interface of this machine other than loopback; empty when there is none.
std::string deviceInterface() {
  // Names with an upper-case letter are skipped too, and sorting makes the pick stable. If
  // /sys/class/net cannot be read, ec takes the error and the result is "".
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    std::string n = e.path().filename();
    bool lower = true;
    for (char c : n)
      lower = lower && !std::isupper(static_cast<unsigned char>(c));
    if (n != "lo" && lower) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names.empty() ? "" : names.front();
}

// Copies the stand-in scripts into the application directory and writes their control files.
void installScripts(TempDir& app, const std::map<std::string, std::string>& ctl) {
  // Each script is written executable (0755) under scripts/, where the settings name it by bare
  // file name.
  for (const char* s : {"state-refresh.sh", "wifi-link.sh", "system-control.sh",
                        "software-update.sh", "net-copy.sh", "net-apply.sh"})
    app.Write(std::string("scripts/") + s, test::ReadFile(kFakes + s), 0755);
  // Tests later rewrite these ctl/ files (state.mode, link.exit, link.txt, control.exit) to change
  // what the scripts print or how they exit.
  for (const auto& [name, content] : ctl)
    app.Write("ctl/" + name, content);
}

std::string settings(const std::string& interfaces) {
  // The link is polled every second on wlan9 with a 5 second script limit. Interfaces are spliced
  // in as raw JSON text, so "" gives an empty list.
  return R"("wifiLink": {"Mode": "direct", "RefreshFreqSec": 1, "Interface": "wlan9",
              "LinkScript": "wifi-link.sh", "TimeoutSec": 5},
            "system": {"SystemControlScript": "system-control.sh",
              "SoftwareUpdateScript": "software-update.sh",
              "StateRefreshScript": "state-refresh.sh", "SoftwareUpdateTimeoutSec": 5,
              "Network": {"ApplyConfigScript": "net-apply.sh", "CopyCurrentConfigScript": "net-copy.sh",
                "Interfaces": [)" +
         interfaces + "]}}";
}

// State the refresh script prints. currentTime of 1 and iperfVersion "ignored" let tests check
// that the agent replaces both.
const char* kState =
    R"({"system": "test-device", "uptimeSec": 4242, "currentTime": 1, "cpuPct": 12.5,
        "memTotalMB": 1024, "memUsedMB": 512,
        "disks": [{"name": "/dev/mmcblk0p2", "mount": "/", "totalMB": 30000, "usedMB": 3000,
                   "FreePct": 90}],
        "temps": [{"zone": "cpu-thermal", "temp": 47.2}], "iperfVersion": "ignored"})";

// Gives "" while the file has not been written yet, so callers can poll its size.
std::string ctlFile(RunningAgent& a, const std::string& name) {
  const std::string p = a.App().Join("ctl/" + name);
  return std::filesystem::exists(p) ? test::ReadFile(p) : "";
}

// A failing status records a test failure and yields an empty object, so callers indexing the
// result get nulls instead of a parse exception.
json info(RunningAgent& a) {
  auto r = a.Api("GET", "/api/sys/info");
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? json::parse(r.body) : json::object();
}

// Port taken after the last colon of the base URL, for the raw WebSocket connection.
int portOf(RunningAgent& a) {
  const std::string u = a.Url("");
  return std::stoi(u.substr(u.rfind(':') + 1));
}

TEST(SystemManagerTest, PublicRoutesAndMonitorList) {
  RunningAgent a("prb", settings(""), [](TempDir& app, TempDir& svc) {
    installScripts(app, {{"state.json", kState}, {"link.txt", "Not connected.\n"}});
    svc.Write("monitor.json", R"({"chip": "x", "line": {"press": "p", "number": 3, "release": "r",
      "commands": [{"name": "reset", "duration": 5, "code": 1},
                   {"name": "boot", "duration": 10, "code": 2}]}})");
  });
  ASSERT_TRUE(a.Started()) << a.Output();
  test::HttpClient c;
  auto version = c.Get(a.Url("/api/sys/version"));
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, R"({"val":"1.2.2"})");
  EXPECT_EQ(c.Get(a.Url("/api/sys/mode")).body, R"({"val":"prb"})");
  // Both reads give only the name and duration of each command in monitor.json.
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(c.Get(a.Url("/api/sys/monitor")).body,
              R"([{"name":"reset","duration":5},{"name":"boot","duration":10}])");
  // Everything else needs a token.
  EXPECT_GE(c.Get(a.Url("/api/sys/info")).status, 400);
  EXPECT_GE(c.Request("POST", a.Url("/api/sys/control?cmd=reboot")).status, 400);
  EXPECT_EQ(ctlFile(a, "control.log"), "");
  // Without configured interfaces nothing is raised and power saving is left alone.
  ASSERT_TRUE(test::WaitUntil([&] { return ctlFile(a, "state.runs").size() >= 8; }));
  EXPECT_EQ(ctlFile(a, "control.log"), "");
  EXPECT_TRUE(a.Stop());
}

// With no monitor.json the list is empty and a log line reports it; the mode comes from "rsp".
TEST(SystemManagerTest, MonitorFileMissingAnswersEmptyList) {
  RunningAgent a("rsp", "", [](TempDir& app, TempDir&) { installScripts(app, {}); });
  ASSERT_TRUE(a.Started()) << a.Output();
  test::HttpClient c;
  EXPECT_EQ(c.Get(a.Url("/api/sys/monitor")).body, "[]");
  EXPECT_EQ(c.Get(a.Url("/api/sys/mode")).body, R"({"val":"rsp"})");
  EXPECT_NE(a.Output().find("monitor info unavailable"), std::string::npos);
}

TEST(SystemManagerTest, StateRefreshFailuresKeepPreviousState) {
  RunningAgent a("prb", settings(""), [](TempDir& app, TempDir&) {
    installScripts(app, {{"state.json", kState}, {"state.mode", "warn"}, {"link.txt", ""}});
  });
  ASSERT_TRUE(a.Started()) << a.Output();
  // A warning on standard error is what gets parsed: no state yet.
  ASSERT_TRUE(test::WaitUntil([&] {
    return a.Output().find("failed to extract system state") != std::string::npos;
  })) << a.Output();
  json s = info(a);
  // Before any good refresh the fields are zero values. The exceptions are iperfVersion, which the
  // agent fills itself, and currentTime, which lies within a minute of now.
  EXPECT_EQ(s["state"]["system"], "");
  EXPECT_EQ(s["state"]["uptimeSec"], 0);
  EXPECT_TRUE(s["state"]["disks"].is_null());
  EXPECT_NE(s["state"]["iperfVersion"], "");
  EXPECT_NE(s["state"]["iperfVersion"], "ignored");
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_NEAR(s["state"]["currentTime"].get<double>(), static_cast<double>(now), 60000.0);
  EXPECT_TRUE(s["wifi"].is_null());
  EXPECT_TRUE(s["network"].is_array());

  a.App().Write("ctl/state.mode", "ok");
  // After the switch to "ok", a later refresh fills the state from kState.
  ASSERT_TRUE(test::WaitUntil([&] { return info(a)["state"]["system"] == "test-device"; }));
  s = info(a);
  EXPECT_EQ(s["state"]["uptimeSec"], 4242);
  EXPECT_EQ(s["state"]["cpuPct"], 12.5);
  EXPECT_EQ(s["state"]["disks"][0]["FreePct"], 90);
  EXPECT_EQ(s["state"]["temps"][0]["zone"], "cpu-thermal");
  // The script's currentTime of 1 is not kept.
  EXPECT_NE(s["state"]["currentTime"], 1);

  // A script that hangs past its limit is stopped; the last state stays.
  a.App().Write("ctl/state.mode", "hang");
  // Waits up to 30 s to cover the script's time limit plus a refresh cycle.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return a.Output().find("failed to refresh system state") != std::string::npos; },
      30000ms))
      << a.Output();
  EXPECT_NE(a.Output().find(R"("error": "timeout")"), std::string::npos);
  EXPECT_EQ(info(a)["state"]["system"], "test-device");
  EXPECT_TRUE(a.Stop());
}

TEST(SystemManagerTest, WifiReadingsForwardedAndControlCommands) {
  const std::string dev = deviceInterface();
  // When the machine has a usable interface, it is configured as Wi-Fi so its setup shows in
  // control.log; otherwise the list stays empty and those checks are skipped.
  const std::string ifaces =
      dev.empty() ? ""
                  : R"({"IsWifi": true, "Interface": ")" + dev +
                        R"(", "Alias": "radio", "ConfigPriority": 1, "SelectPriority": 1})";
  // Link and info reports joined into the one text the link script prints.
  const std::string connected = test::ReadFile(kReports + "checkbox_iw_dev_link_HE-40MHz.txt") +
                                test::ReadFile(kReports + "checkbox_iw_dev_info_5GHz-40MHz.txt");
  RunningAgent a("prb", settings(ifaces), [&](TempDir& app, TempDir&) {
    installScripts(app, {{"state.json", kState}, {"link.txt", connected}});
  });
  ASSERT_TRUE(a.Started()) << a.Output();

  auto ws = test::WsClient::Connect("127.0.0.1", portOf(a), "/api/ws?token=" + a.Token(), false);
  ASSERT_TRUE(ws.ok()) << ws.error().Text();
  // Reads up to 50 messages and returns the first of type "wlinkd". A read error, or no such
  // message, gives null.
  auto nextLink = [&]() -> json {
    for (int i = 0; i < 50; i++) {
      auto m = (*ws)->Read();
      if (!m.ok()) return json();
      json j = json::parse(*m);
      if (j["msgType"] == "wlinkd") return j;
    }
    return json();
  };
  // The values below come from the joined reports, e.g. channel 149, width 40 and tx 573.5.
  json m = nextLink();
  ASSERT_FALSE(m.is_null());
  EXPECT_GT(m["ts"].get<int64_t>(), 0);
  const json& d = m["data"];
  EXPECT_EQ(d["interface"], "wlan9");
  EXPECT_EQ(d["state"], "ok");
  EXPECT_EQ(d["mac"], "7a:45:58:1b:1f:3e");
  EXPECT_EQ(d["ssid"], "wifi7-ap");
  EXPECT_EQ(d["channel"], 149);
  EXPECT_EQ(d["width"], 40);
  EXPECT_EQ(d["tx"], 573.5);
  EXPECT_EQ(d["txMCS"], 11);
  // link.runs starts with "wlan9\n", the interface from the settings.
  EXPECT_EQ(ctlFile(a, "link.runs").substr(0, 6), "wlan9\n");
  ASSERT_TRUE(test::WaitUntil([&] { return info(a)["wifi"]["ssid"] == "wifi7-ap"; }));

  // Failed readings are not forwarded and leave the last good one in the summary.
  ASSERT_TRUE((*ws)->Close().IsNil());
  // Exit status 1 makes every reading fail. Waiting for 12 more bytes of link.runs lets further
  // runs pass before the summary is checked.
  a.App().Write("ctl/link.exit", "1");
  const size_t runs = ctlFile(a, "link.runs").size();
  ASSERT_TRUE(test::WaitUntil([&] { return ctlFile(a, "link.runs").size() >= runs + 12; }));
  EXPECT_EQ(info(a)["wifi"]["mac"], "7a:45:58:1b:1f:3e");

  // A report without a peer is a link that is down.
  a.App().Write("ctl/link.txt", test::ReadFile(kReports + "kerneldocs_iw_link_not-connected.txt"));
  a.App().Write("ctl/link.exit", "0");
  // A report without a peer gives state "down", an empty mac and no txMCS.
  ASSERT_TRUE(test::WaitUntil([&] { return info(a)["wifi"]["state"] == "down"; }));
  json down = info(a)["wifi"];
  EXPECT_EQ(down["mac"], "");
  EXPECT_TRUE(down["txMCS"].is_null());

  // Power saving off once at start, then the interfaces raised.
  if (!dev.empty()) {
    ASSERT_TRUE(test::WaitUntil(
        [&] { return ctlFile(a, "control.log").find("netinit " + dev) != std::string::npos; }));
    // "wpower <dev>" must be the first control line, ahead of netinit.
    EXPECT_EQ(ctlFile(a, "control.log").rfind("wpower " + dev + "\n", 0), 0u)
        << ctlFile(a, "control.log");
  }
  // Cleared so that each case below sees only its own command.
  std::filesystem::remove(a.App().Join("ctl/control.log"));
  // Drops lines starting "netinit " because interface setup may keep writing them during the
  // cases.
  auto controlRuns = [&] {
    std::string log = ctlFile(a, "control.log"), out;
    size_t pos = 0;
    for (size_t nl; (nl = log.find('\n', pos)) != std::string::npos; pos = nl + 1)
      if (log.compare(pos, 8, "netinit ") != 0) out += log.substr(pos, nl - pos + 1);
    return out;
  };

  struct Case {
    std::string query;
    long status;
    std::string body;
    std::string ran;
  } cases[] = {
      {"cmd=REBOOT", 200, "OK", "reboot\n"},
      {"cmd=timesync&data=4102444800000", 200, "OK", "timesync 2100-01-01T00:00:00Z\n"},
      {"cmd=timesync&data=soon", 400, R"({"val":"command failure\ninvalid configuration"})", ""},
      {"cmd=timesync&data=1000", 400, R"({"val":"command failure\ninvalid configuration"})", ""},
      {"cmd=shutdown&data=now", 400, R"({"val":"command failure\ncommand not available"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = a.Api("POST", "/api/sys/control?" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(controlRuns(), c.ran);
    std::filesystem::remove(a.App().Join("ctl/control.log"));
  }
  // Script exit 1 makes even a valid command answer 400 with only "command failure".
  a.App().Write("ctl/control.exit", "1");
  auto failed = a.Api("POST", "/api/sys/control?cmd=reboot");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, R"({"val":"command failure"})");
  EXPECT_TRUE(a.Stop());
}

// A multipart body with one part.
std::string multipart(const std::string& field, const std::string& fileName,
                      const std::string& data) {
  // Boundary XyZ must match the Content-Type header set in upload. The part's name is the form
  // field and its filename the upload name.
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--XyZ--\r\n";
}

TEST(SystemManagerTest, SoftwareUpdate) {
  RunningAgent a("prb", settings(""), [](TempDir& app, TempDir&) {
    // update.exit 3 makes the update script fail, which is answered with "invalid update".
    installScripts(app, {{"state.json", kState}, {"link.txt", ""}, {"update.exit", "3"}});
  });
  ASSERT_TRUE(a.Started()) << a.Output();
  test::HttpClient c;
  auto upload = [&](const std::string& field, const std::string& fileName) {
    return c.Request(
        "POST", a.Url("/api/sys/update"), multipart(field, fileName, "PAYLOAD"),
        {"Authorization: Bearer " + a.Token(), "Content-Type: multipart/form-data; boundary=XyZ"});
  };
  // A file sent under a field other than "update" is not detected.
  auto missing = upload("other", "u.bin");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "update file not detected");

  // The upload lands in /tmp under its base name and replaces a link there without following it.
  TempDir outside;
  const std::string target = outside.Write("target", "untouched");
  const std::string name = "agent-update-" + std::to_string(::getpid()) + ".bin";
  const std::string saved = "/tmp/" + name;
  std::filesystem::remove(saved);
  std::filesystem::create_symlink(target, saved);
  // The filename carries "../../dir/", but only the base name is kept, so the upload is written to
  // /tmp/<name>.
  auto invalid = upload("update", "../../dir/" + name);
  EXPECT_EQ(invalid.status, 500);
  EXPECT_EQ(invalid.body, "invalid update");
  // The link's target keeps its text, and the link is replaced by a regular file holding the
  // upload.
  EXPECT_EQ(test::ReadFile(target), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(saved));
  EXPECT_EQ(test::ReadFile(saved), "PAYLOAD");
  // The update script receives the saved path and the service directory.
  EXPECT_EQ(ctlFile(a, "update.log"), saved + " " + a.Svc().path() + "\n");
  // A failed update leaves the agent running.
  EXPECT_TRUE(a.Proc().Running());

  // A valid update stops the agent.
  a.App().Write("ctl/update.exit", "0");
  auto ok = upload("update", name);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "OK");
  // A successful update makes the agent exit 0 on its own within 20 s.
  EXPECT_TRUE(a.Proc().Wait(20000ms));
  EXPECT_EQ(a.Proc().Result().exitCode, 0);
  EXPECT_NE(a.Output().find("stopping application for system update"), std::string::npos);
  // Removes the upload left in /tmp.
  std::filesystem::remove(saved);
}

} // namespace
} // namespace agent
