// The device's Wi-Fi scan and Wi-Fi log scripts, run with stand-ins for iw and journalctl.
#include <cstdlib>

#include <gtest/gtest.h>

#include "command/wifi_scan.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

// The scripts are run from the source tree's deploy directory, so the tests exercise the files
// that ship.
const std::string kScripts = std::string(AGENT_SOURCE_DIR) + "/deploy/app/scripts/";

test::RunResult runScript(const std::string& name, const std::vector<std::string>& args,
                          std::vector<std::string> env = {}) {
  // Putting the test bin directory first in PATH makes the scripts pick up its iw and journalctl
  // before any system copies. Entries the caller passes in env come before PATH.
  env.push_back("PATH=" + std::string(AGENT_FAKES_DIR) + "/wifi/bin:" + std::getenv("PATH"));
  std::vector<std::string> argv = {kScripts + name};
  argv.insert(argv.end(), args.begin(), args.end());
  // Each run gets 30 seconds before test::Run gives up on it.
  return test::Run(argv, std::chrono::milliseconds(30000), env);
}

TEST(WifiScanScriptTest, PrintsAccessPointsAsJson) {
  test::LogCapture logs;
  auto r = runScript("wifi-scan.sh", {"wlan0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto scan = MakeWifiScanResult(r.out, Error(), "wlan0", GetLogger("TEST"));
  // The script's stdout goes through the same MakeWifiScanResult as the agent's, so this also
  // checks that the script writes JSON that parser accepts.
  ASSERT_TRUE(scan && scan->Success) << r.out << (scan ? scan->Message : "");
  ASSERT_EQ(scan->Scan->size(), 3u);
  const auto& aps = *scan->Scan;
  struct {
    std::string mac;
    int64_t rssi, channel, freq;
    // The expected SSIDs show that embedded quotes, trailing spaces and an empty SSID all come
    // through unchanged.
    std::string ssid;
  } want[] = {
      {"aa:bb:cc:dd:ee:01", -47, 36, 5180, "lab \"5G\"  "},
      {"aa:bb:cc:dd:ee:02", -71, 1, 2412, ""},
      {"aa:bb:cc:dd:ee:03", -80, 1, 5955, "six"},
  };
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(aps[i].MAC, want[i].mac);
    EXPECT_EQ(aps[i].RSSI, want[i].rssi);
    EXPECT_EQ(aps[i].Channel, want[i].channel);
    EXPECT_EQ(aps[i].Freq, want[i].freq);
    EXPECT_EQ(aps[i].SSID, want[i].ssid);
  }
}

TEST(WifiScanScriptTest, FailedScanExitsNonZero) {
  // With IW_FAIL=1 the scan program fails. The script then exits 1, passes the error text on to
  // stderr and prints nothing on stdout.
  auto r = runScript("wifi-scan.sh", {"wlan0"}, {"IW_FAIL=1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Device or resource busy"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(WifiLogScriptTest, FollowsTheLogFromTheRequestedMinutes) {
  struct {
    std::string minutes, want;
  } cases[] = {
      {"5", "journalctl --follow --no-pager --output=short --identifier=orvl-torka-unit "
            "--since -5min\n"},
      {"0", "journalctl --follow --no-pager --output=short --identifier=orvl-torka-unit "
            "--lines=0\n"},
      {"x;reboot", "journalctl --follow --no-pager --output=short --identifier=orvl-torka-unit "
                   "--lines=0\n"},
  };
  for (const auto& c : cases) {
    auto r = runScript("wifi-log.sh", {c.minutes});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << c.minutes;
  }
}

} // namespace
} // namespace agent
