// The real agent with the shipped scripts and templates in its application directory and the
// stand-ins of tests/fakes/scripts/bin on PATH: the system summary from the state script, the
// Wi-Fi link readings of several iw versions forwarded as "wlinkd", the interface commands at
// start, and a Wi-Fi configuration written, applied and read back through netplan's directory.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_fixture.hpp"
#include "support/http_client.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::RunningAgent;
using test::TempDir;

// Runs the real agent with the deployed scripts and templates copied into its application
// directory and with a directory of test scripts first on PATH. The system tools those scripts
// call are answered by scripts that record each call in fake.log. Environment variables set before
// start point those scripts at files the test controls: iw link and info reports, df output, a
// state root and a netplan directory. A single test then checks, in order: the system summary, the
// interface commands issued at start, "wlinkd" messages for several iw report formats read over a
// websocket, time sync and reboot, and netplan configuration written, applied, read back and
// deleted.
const std::string kDeploy = std::string(AGENT_SOURCE_DIR) + "/deploy/app/";
const std::string kFakes = std::string(AGENT_FAKES_DIR) + "/scripts/";
// Directory of recorded iw link and info reports used by the cases below.
const std::string kIw = kFakes + "iw/";

// The first network interface of this machine other than loopback; empty when there is none.
// Settings keep only the interfaces the device has.
std::string deviceInterface() {
  std::vector<std::string> names;
  std::error_code ec;
  // The error code keeps a missing /sys/class/net from throwing; the loop then yields nothing.
  for (const auto& e : fs::directory_iterator("/sys/class/net", ec)) {
    std::string n = e.path().filename();
    if (n != "lo" &&
        std::none_of(n.begin(), n.end(), [](unsigned char c) { return std::isupper(c); }))
      names.push_back(n);
  }
  // Sorted so the same machine always yields the same interface.
  std::sort(names.begin(), names.end());
  return names.empty() ? "" : names.front();
}

std::string fakeLog(const TempDir& d) {
  // Empty until some script has written to the log.
  return fs::exists(d.Join("fake.log")) ? test::ReadFile(d.Join("fake.log")) : "";
}

TEST(DeployAgentTest, ShippedScriptsDriveTheSummaryLinkReadingsAndNetworkConfig) {
  const std::string dev = deviceInterface();
  // Without a real interface the link readings still use wlan0, while the netplan part is skipped.
  const std::string iface = dev.empty() ? "wlan0" : dev;
  TempDir fakes;
  // Gives the state script fixed /proc and /sys files to read. The netplan directory must exist
  // before configurations are written to it.
  fs::copy(kFakes + "root", fakes.Join("root"), fs::copy_options::recursive);
  fs::create_directories(fakes.Join("netplan"));
  // The first link report says the link is not connected.
  const std::string linkFile = fakes.Write("link.txt", "Not connected.\n");
  const std::string infoFile = fakes.Write("info.txt", "");
  // The agent and every script it starts see the stand-ins first.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"PATH", kFakes + "bin:" + std::getenv("PATH")},
      {"FAKE_LOG", fakes.Join("fake.log")},
      {"FAKE_IW_IFACE", iface},
      {"FAKE_IW_LINK", linkFile},
      {"FAKE_IW_INFO", infoFile},
      {"FAKE_DF", kFakes + "df.txt"},
      {"STATE_ROOT", fakes.Join("root")},
      {"NETPLAN_DIR", fakes.Join("netplan")},
  };
  // Set in this process before the agent starts, so the agent and every script it runs inherit
  // them. Overwrite 1 replaces any existing value.
  for (const auto& [k, v] : env)
    setenv(k.c_str(), v.c_str(), 1);

  // The real interface is listed as Wi-Fi with the alias radio, which later appears as the address
  // label. With no interface the list is empty.
  const std::string interfaces =
      dev.empty() ? ""
                  : R"({"IsWifi": true, "Interface": ")" + dev +
                        R"(", "Alias": "radio", "ConfigPriority": 2, "SelectPriority": 1})";
  // RefreshFreqSec 1 yields a link reading about every second, which the read loop below depends
  // on.
  const std::string settings =
      R"("wifiLink": {"Mode": "direct", "RefreshFreqSec": 1, "Interface": ")" + iface +
      R"(", "LinkScript": "wifi-link.sh", "TimeoutSec": 5},
      "system": {"WifiLogScript": "wifi-log.sh", "SystemControlScript": "system-control.sh",
        "SoftwareUpdateScript": "software-update.sh", "StateRefreshScript": "state-refresh.sh",
        "Network": {"ApplyConfigScript": "net-apply.sh", "CopyCurrentConfigScript": "net-copy.sh",
          "EthTemplate": "eth.yaml.tmpl", "WlanPskTemplate": "wlan-psk.yaml.tmpl",
          "WlanOpenTemplate": "wlan-open.yaml.tmpl", "Interfaces": [)" +
      interfaces + "]}}";
  // The callback fills the application directory before the agent starts; scripts get mode 0755 so
  // they can run.
  RunningAgent a("prb", settings, [](TempDir& app, TempDir&) {
    for (const auto& e : fs::directory_iterator(kDeploy + "scripts"))
      app.Write("scripts/" + e.path().filename().string(), test::ReadFile(e.path()), 0755);
    for (const auto& e : fs::directory_iterator(kDeploy + "templates"))
      app.Write("templates/" + e.path().filename().string(), test::ReadFile(e.path()));
  });
  ASSERT_TRUE(a.Started()) << a.Output();

  // The summary carries what state-refresh.sh read from the fixed /proc, /sys and df.
  auto info = [&]() -> json {
    auto r = a.Api("GET", "/api/sys/info");
    return r.status == 200 ? json::parse(r.body) : json::object();
  };
  // Waits until the summary holds the uptime from the fixed files, which shows the state script
  // has run.
  ASSERT_TRUE(test::WaitUntil([&] { return info()["state"]["uptimeSec"] == 4242; })) << a.Output();
  json state = info()["state"];
  EXPECT_EQ(state["system"], "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-arm64 aarch64");
  EXPECT_EQ(state["cpuPct"], 0);
  EXPECT_EQ(state["memTotalMB"], 3793);
  EXPECT_EQ(state["memUsedMB"], 1793);
  // A mount path with a space must come through whole.
  EXPECT_EQ(state["disks"], json::parse(R"([
      {"name": "/dev/mmcblk0p2", "mount": "/", "totalMB": 29340, "usedMB": 3121, "FreePct": 88},
      {"name": "/dev/mmcblk0p1", "mount": "/boot/firmware", "totalMB": 510, "usedMB": 62,
       "FreePct": 87},
      {"name": "/dev/sda1", "mount": "/media/usb stick", "totalMB": 238418, "usedMB": 95367,
       "FreePct": 59}])"));
  // A zone name with quotes must arrive escaped in json, and a negative temperature is kept.
  EXPECT_EQ(state["temps"], json::parse(R"([{"zone": "cpu-thermal", "temp": 47.2},
                                              {"zone": "gpu \"core\"", "temp": -5.5}])"));
  EXPECT_NE(state["iperfVersion"], "");
  // The clock keeps moving, so only a lower bound on the millisecond time is checked.
  EXPECT_GT(state["currentTime"].get<int64_t>(), 1727325565000);

  // At start: power saving off for the Wi-Fi interface, then the interfaces raised.
  if (!dev.empty()) {
    // Power saving is turned off before the link is raised, so once the later command is logged,
    // both are present.
    ASSERT_TRUE(test::WaitUntil([&] {
      return fakeLog(fakes).find("ip link set dev " + dev + " up") != std::string::npos;
    }));
    EXPECT_NE(fakeLog(fakes).find("iw dev " + dev + " set power_save off\n"), std::string::npos);
  }

  // Link readings of several iw versions, as the browser receives them.
  auto ws =
      test::WsClient::Connect("127.0.0.1", std::stoi(a.Url("").substr(a.Url("").rfind(':') + 1)),
                              "/api/ws?token=" + a.Token(), false);
  ASSERT_TRUE(ws.ok()) << ws.error().Text();
  // Each case names an iw link report and an optional info report. want lists only the keys
  // checked, so cases may leave some out.
  struct Case {
    std::string link, info;
    json want;
  } cases[] = {
      {"checkbox_iw_dev_link_HE-40MHz.txt",
       "checkbox_iw_dev_info_5GHz-40MHz.txt",
       {{"state", "ok"},
        {"mac", "7a:45:58:1b:1f:3e"},
        {"ssid", "wifi7-ap"},
        {"freq", 5745},
        {"rssi", -52},
        {"channel", 149},
        {"width", 40},
        {"tx", 573.5},
        {"txMCS", 11},
        {"txInfo", "573.5 MBit/s 40MHz HE-MCS 11 HE-NSS 2 HE-GI 0 HE-DCM 0"},
        {"rx", 344.1},
        {"rxMCS", 7},
        {"rxInfo", "344.1 MBit/s 40MHz HE-MCS 7 HE-NSS 2 HE-GI 0 HE-DCM 0"}}},
      {"checkbox_iw_dev_link_MLO_EHT-320MHz_6GHz.txt",
       "checkbox_iw_dev_info_MLD_6GHz-320MHz.txt",
       {{"state", "ok"},
        {"mac", "f0:a7:31:16:77:a1"},
        {"ssid", "wifi7-ap"},
        {"freq", 5240},
        {"rssi", -40},
        {"channel", 85},
        {"width", 320},
        {"tx", 4803.8},
        {"txMCS", 12},
        {"txInfo", "4803.8 MBit/s 320MHz EHT-MCS 12 EHT-NSS 2 EHT-GI 0"},
        {"rx", 0},
        {"rxMCS", nullptr},
        {"rxInfo", ""}}},
      {"checkbox_iw_dev_link_HT-MCS15-20MHz.txt",
       "constructed_iw_dev_info_2.4GHz-20MHz.txt",
       {{"state", "ok"},
        {"mac", "04:d9:f5:2e:a6:20"},
        {"ssid", "wifi4-wpa"},
        {"freq", 2422},
        {"rssi", -39},
        {"channel", 3},
        {"width", 20},
        {"tx", 52},
        {"txMCS", 11},
        {"txInfo", "52.0 MBit/s MCS 11"},
        {"rx", 130},
        {"rxMCS", 15},
        {"rxInfo", "130.0 MBit/s MCS 15"}}},
      // Legacy rates have no MCS; without an info report there is no channel.
      {"checkbox_iw_dev_link_legacy-54M.txt",
       "",
       {{"state", "ok"},
        {"mac", "54:83:3a:72:fd:08"},
        {"ssid", "very-old-wifi"},
        {"freq", 2457},
        {"rssi", -41},
        {"channel", 0},
        {"width", 0},
        {"tx", 18},
        {"txMCS", nullptr},
        {"txInfo", "18.0 MBit/s"},
        {"rx", 54},
        {"rxMCS", nullptr},
        {"rxInfo", "54.0 MBit/s"}}},
      {"kerneldocs_iw_link_HT-MCS15-40Mhz_old-iw.txt",
       "checkbox_iw_dev_info_5GHz-40MHz.txt",
       {{"state", "ok"},
        {"mac", "68:7f:74:3b:b0:01"},
        {"ssid", "tesla-5g-bcm"},
        {"freq", 5745},
        {"rssi", -31},
        {"channel", 149},
        {"width", 40},
        {"tx", 300},
        {"txMCS", 15},
        {"txInfo", "300.0 MBit/s MCS 15 40Mhz short GI"},
        {"rx", 0},
        {"rxMCS", nullptr}}},
      {"kerneldocs_iw_link_not-connected.txt",
       "checkbox_iw_dev_info_5GHz-40MHz.txt",
       {{"state", "down"},
        {"mac", ""},
        {"ssid", ""},
        {"freq", 0},
        {"channel", 0},
        {"txMCS", nullptr}}},
  };
  // True when every key of want exists in data with an equal value; extra keys in data are
  // ignored.
  auto matches = [](const json& data, const json& want) {
    for (const auto& [k, v] : want.items())
      if (!data.contains(k) || data[k] != v) return false;
    return true;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // Both files are replaced for each case, and an empty info file means no info report.
    fakes.Write("info.txt", c.info.empty() ? "" : test::ReadFile(kIw + c.info));
    fakes.Write("link.txt", test::ReadFile(kIw + c.link));
    json last;
    bool found = false;
    // Readings repeat every second and may still reflect the previous case, so up to 40 messages
    // are read, skipping non-wlinkd ones, until one matches.
    for (int i = 0; i < 40 && !found; i++) {
      auto m = (*ws)->Read();
      ASSERT_TRUE(m.ok());
      json j = json::parse(*m);
      if (j["msgType"] != "wlinkd") continue;
      last = j["data"];
      found = matches(last, c.want);
    }
    EXPECT_TRUE(found) << last.dump() << "\nwant " << c.want.dump();
    // The interface is checked on the last reading, whether it matched or not.
    EXPECT_EQ(last["interface"], iface);
  }
  // The last case left the link down, and the summary reports it too.
  EXPECT_EQ(info()["wifi"]["state"], "down");

  // Clock and reboot through the shipped control script: the agent's time text is what the
  // script accepts.
  EXPECT_EQ(a.Api("POST", "/api/sys/control?cmd=timesync&data=1893456000000").status, 200);
  // The milliseconds in the request are turned into the UTC text that date -s accepts.
  EXPECT_NE(fakeLog(fakes).find("date -u -s 2030-01-01T00:00:00Z\n"), std::string::npos)
      << fakeLog(fakes);
  EXPECT_NE(fakeLog(fakes).find("hwclock --systohc --utc\n"), std::string::npos);
  EXPECT_EQ(a.Api("POST", "/api/sys/control?cmd=reboot").status, 200);
  // Reboot may be logged after the reply arrives, so the log is polled.
  EXPECT_TRUE(test::WaitUntil(
      [&] { return fakeLog(fakes).find("systemctl reboot\n") != std::string::npos; }));

  // Everything from here needs a real interface in the settings.
  if (dev.empty()) GTEST_SKIP() << "no network interface besides loopback";
  // A protected Wi-Fi network with the default gateway, written from the shipped template,
  // installed in netplan's directory and read back by the agent.
  const std::string file = fakes.Join("netplan/2-" + dev + "-torka-rconf.yaml");
  auto set = a.Api("POST", "/api/net/config",
                   R"({"name": ")" + dev + R"(", "cidr": "10.20.0.2/16", "gateway": "10.20.0.1",
                       "ssid": "lab net", "psk": "s3cret pass", "ssidHidden": true})");
  ASSERT_EQ(set.status, 200) << set.body << a.Output();
  // The route lines are active because a gateway was given. The label comes from the alias, and
  // the ssid and password are quoted because they contain spaces.
  EXPECT_EQ(test::ReadFile(file),
            "# Wi-Fi interface with a pre-shared key written by the agent. The commented route "
            "lines carry the\n# default gateway: the agent uncomments them when this interface "
            "holds it.\nnetwork:\n  version: 2\n  wifis:\n    " +
                dev +
                ":\n      dhcp4: false\n      addresses:\n        - 10.20.0.2/16:\n"
                "            label: radio\n      routes:\n        - to: default\n"
                "          via: 10.20.0.1\n      access-points:\n        \"lab net\":\n"
                "          hidden: true\n          password: \"s3cret pass\"\n");
  // Other stand-ins (iw every second) write to the same log: generate, then apply.
  const std::string installed = "[2-" + dev + "-torka-rconf.yaml]\n";
  const std::string log = fakeLog(fakes);
  // Each netplan call is logged with the installed file name in brackets, and generate must come
  // before apply.
  ASSERT_NE(log.find("netplan generate " + installed), std::string::npos) << log;
  EXPECT_GT(log.find("netplan apply " + installed), log.find("netplan generate " + installed));
  // Display fields come from the settings; the rest are the posted values.
  const json display = {{"display", "Wifi (" + dev + ")"}, {"isWifi", true}, {"name", dev}};
  json want = display;
  want.update({{"cidr", "10.20.0.2/16"},
               {"gateway", "10.20.0.1"},
               {"ssid", "lab net"},
               {"psk", "s3cret pass"},
               {"ssidHidden", true}});
  EXPECT_EQ(json::parse(a.Api("GET", "/api/net/config").body), json::array({want}));

  // An open network without gateway: the route lines stay commented out.
  ASSERT_EQ(a.Api("POST", "/api/net/config",
                  R"({"name": ")" + dev + R"(", "cidr": "10.30.0.2/24", "ssid": "guest"})")
                .status,
            200);
  // Without a gateway, the route lines keep their #DG# prefix and placeholder.
  EXPECT_NE(test::ReadFile(file).find("#DG#      via: ^GATEWAY^\n"), std::string::npos);
  want = display;
  want.update({{"cidr", "10.30.0.2/24"},
               {"gateway", ""},
               {"ssid", "guest"},
               {"psk", ""},
               {"ssidHidden", false}});
  // Fields that were not posted come back as empty strings and false.
  EXPECT_EQ(json::parse(a.Api("GET", "/api/net/config").body), json::array({want}));

  // Deleting the interface's configuration removes its netplan file.
  EXPECT_EQ(a.Api("DELETE", "/api/net/iface/" + dev).status, 200);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(a.Stop());
}

} // namespace
} // namespace agent
