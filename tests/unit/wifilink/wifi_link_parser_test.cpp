// The Wi-Fi link report parser over real iw outputs.
#include "wifilink/wifi_link_parser.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "model/measurements.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

// Builds the full path of an iw output fixture from the wifilink subfolder of the fakes directory,
// which is fixed at build time by AGENT_FAKES_DIR.
std::string report(const std::string& name) {
  return test::ReadFile(std::string(AGENT_FAKES_DIR) + "/wifilink/" + name);
}

// One expected parse result per input text; "down" cases expect every string field empty, every
// number 0 and both MCS values absent.
struct ReportCase {
  const char* name;
  std::string text;
  const char* state;
  const char* mac;
  const char* ssid;
  // Channel and width are expected nonzero only in heWithInfo, whose text is a link report with an
  // iw dev info report appended; link-only reports leave both at 0.
  int64_t freq, rssi, channel, width;
  double tx, rx;
  const char* txInfo;
  const char* rxInfo;
  // nullopt marks a direction whose bitrate line carries no MCS number, or which has no bitrate
  // line at all, as in mloNoRxLine.
  std::optional<int64_t> txMcs, rxMcs;
};

TEST(WifiLinkParserTest, RealReports) {
  // ssidWithoutPeer checks that SSID and bitrate lines following "Not connected." are not read
  // into the result.
  const ReportCase cases[] = {
      {"heWithInfo",
       report("checkbox_iw_dev_link_HE-40MHz.txt") + report("checkbox_iw_dev_info_5GHz-40MHz.txt"),
       "ok", "7a:45:58:1b:1f:3e", "wifi7-ap", 5745, -52, 149, 40, 573.5, 344.1,
       "573.5 MBit/s 40MHz HE-MCS 11 HE-NSS 2 HE-GI 0 HE-DCM 0",
       "344.1 MBit/s 40MHz HE-MCS 7 HE-NSS 2 HE-GI 0 HE-DCM 0", 11, 7},
      {"htMcs", report("checkbox_iw_dev_link_HT-MCS15-20MHz.txt"), "ok", "04:d9:f5:2e:a6:20",
       "wifi4-wpa", 2422, -39, 0, 0, 52, 130, "52.0 MBit/s MCS 11", "130.0 MBit/s MCS 15", 11, 15},
      {"legacyNoMcs", report("checkbox_iw_dev_link_legacy-54M.txt"), "ok", "54:83:3a:72:fd:08",
       "very-old-wifi", 2457, -41, 0, 0, 18, 54, "18.0 MBit/s", "54.0 MBit/s", std::nullopt,
       std::nullopt},
      {"mloNoRxLine", report("checkbox_iw_dev_link_MLO_EHT-320MHz_6GHz.txt"), "ok",
       "f0:a7:31:16:77:a1", "wifi7-ap", 5240, -40, 0, 0, 4803.8, 0,
       "4803.8 MBit/s 320MHz EHT-MCS 12 EHT-NSS 2 EHT-GI 0", "", 12, std::nullopt},
      {"oldIwSpaces", report("kerneldocs_iw_link_HT-MCS15-40Mhz_old-iw.txt"), "ok",
       "68:7f:74:3b:b0:01", "tesla-5g-bcm", 5745, -31, 0, 0, 300, 0,
       "300.0 MBit/s MCS 15 40Mhz short GI", "", 15, std::nullopt},
      {"vhtRateAndMcs",
       "Connected to 00:11:22:33:44:55 (on wlan0)\n\tSSID: lab\n\tfreq: 5180\n\tsignal: -60 dBm\n"
       "\ttx bitrate: 866.7 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 2\n",
       "ok", "00:11:22:33:44:55", "lab", 5180, -60, 0, 0, 866.7, 0,
       "866.7 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 2", "", 9, std::nullopt},
      {"notConnected", report("kerneldocs_iw_link_not-connected.txt"), "down", "", "", 0, 0, 0, 0,
       0, 0, "", "", std::nullopt, std::nullopt},
      {"ssidWithoutPeer", "Not connected.\n\tSSID: stale\n\ttx bitrate: 6.0 MBit/s MCS 0\n", "down",
       "", "", 0, 0, 0, 0, 0, 0, "", "", std::nullopt, std::nullopt},
  };
  // A single regex set serves every case; if building it fails, the test stops and prints the
  // error instead of dereferencing re.
  auto re = NewWifiRegexSet();
  ASSERT_TRUE(re.ok()) << re.error().Text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh WifiLinkData per case keeps values from one report from leaking into the next.
    WifiLinkData link;
    ParseWifiLinkReport(**re, c.text, link);
    EXPECT_EQ(link.State, c.state);
    EXPECT_EQ(link.MAC, c.mac);
    EXPECT_EQ(link.SSID, c.ssid);
    EXPECT_EQ(link.Frequency, c.freq);
    EXPECT_EQ(link.RSSI, c.rssi);
    EXPECT_EQ(link.Channel, c.channel);
    EXPECT_EQ(link.Width, c.width);
    EXPECT_DOUBLE_EQ(link.Tx, c.tx);
    EXPECT_DOUBLE_EQ(link.Rx, c.rx);
    EXPECT_EQ(link.TxInfo, c.txInfo);
    EXPECT_EQ(link.RxInfo, c.rxInfo);
    EXPECT_EQ(link.TxMCS, c.txMcs);
    EXPECT_EQ(link.RxMCS, c.rxMcs);
  }
}

// A missing MCS must be written as an explicit null, with the tx key directly before the rx key.
TEST(WifiLinkParserTest, AbsentMcsIsNullInJson) {
  auto re = NewWifiRegexSet();
  ASSERT_TRUE(re.ok());
  WifiLinkData link;
  ParseWifiLinkReport(**re, report("checkbox_iw_dev_link_legacy-54M.txt"), link);
  const std::string json = EncodeJson(ToJson(link));
  EXPECT_NE(json.find(R"("txMCS":null,"rxMCS":null)"), std::string::npos) << json;
  // Whole-number rates such as 18.0 and 54.0 are expected without a fractional part.
  EXPECT_NE(json.find(R"("tx":18,"rx":54)"), std::string::npos) << json;
}

} // namespace
} // namespace agent
