// Reading the Wi-Fi scan script's output into a scan result.
#include "command/wifi_scan.hpp"

#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "core/process.hpp"
#include "support/log_capture.hpp"

namespace agent {
namespace {

// An rssi of 0 or 3 is dropped while -40 is kept. A parse that leaves nothing still succeeds with
// an empty list, while parse or exit failures give a null list and a message.
TEST(WifiScanResultTest, FromOutputAndError) {
  test::LogCapture logs;
  const Logger log = GetLogger("TEST");
  const std::string twoAps =
      R"([{"mac":"aa:bb:cc:dd:ee:01","rssi":-40,"channel":36,"freq":5180,"ssid":"lab"},)"
      R"({"mac":"aa:bb:cc:dd:ee:02","rssi":0,"channel":1,"freq":2412,"ssid":"ghost"}])";
  const Error exit1 = Error::New("exit status 1");
  struct {
    std::string name, output;
    Error err;
    bool success;
    std::string scanJson; // "null" for no list
    std::string messagePrefix;
  } cases[] = {
      {"rssi filter", twoAps, Error(), true,
       R"([{"mac":"aa:bb:cc:dd:ee:01","rssi":-40,"channel":36,"freq":5180,"ssid":"lab"}])", ""},
      {"nothing qualified", R"([{"rssi":3}])", Error(), true, "[]", ""},
      {"empty array", "[]", Error(), true, "[]", ""},
      {"not json", "no scan here", Error(), false, "null", "failed to parse scan result: "},
      {"not an array", R"({"mac":"x"})", Error(), false, "null",
       "failed to parse scan result: json: cannot unmarshal object"},
      {"wrong field type", R"([{"rssi":"-40"}])", Error(), false, "null",
       "failed to parse scan result: json: cannot unmarshal string"},
      {"exit status", "some output", exit1, false, "null", "scan failed: exit status 1"},
  };
  for (const auto& c : cases) {
    auto r = MakeWifiScanResult(c.output, c.err, "wlan9", log);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Success, c.success) << c.name;
    EXPECT_EQ(r->Interface, "wlan9") << c.name;
    // Ts is checked only for being positive, since it is set by the code under test.
    EXPECT_GT(r->Ts, 0) << c.name;
    Json j = ToJson(*r);
    EXPECT_EQ(EncodeJson(j["scan"]), c.scanJson) << c.name;
    // rfind from position 0 tests for a prefix. An empty prefix always matches, which is why the
    // success cases also require an empty message.
    EXPECT_EQ(r->Message.rfind(c.messagePrefix, 0), 0u) << c.name << ": " << r->Message;
    if (c.success) {
      EXPECT_EQ(r->Message, "") << c.name;
    }
  }
  // Only the three parse failures log this line; the exit-status case fails without it.
  EXPECT_EQ(logs->Count("wifi scan parsing error"), 3u);

  // A cancelled run leaves no result.
  EXPECT_FALSE(MakeWifiScanResult("", Join(ErrCancelled()), "wlan9", log));
}

// The JSON keys follow field order: ts, scan, message, success, interface. Scan entries use mac,
// rssi, channel, freq, ssid, the same order as WifiScanData's brace initialisation.
TEST(WifiScanResultTest, KeyOrder) {
  WifiScanResult r;
  r.Ts = 5;
  r.Scan = std::vector<WifiScanData>{{"m", -1, 2, 3, "s"}};
  r.Success = true;
  r.Interface = "wlan0";
  EXPECT_EQ(EncodeJson(ToJson(r)),
            R"({"ts":5,"scan":[{"mac":"m","rssi":-1,"channel":2,"freq":3,"ssid":"s"}],)"
            R"("message":"","success":true,"interface":"wlan0"})");
}

} // namespace
} // namespace agent
