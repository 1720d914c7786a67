// JSON form of the shared records: key order, flattening, null lists and MCS values, decoding
// back to the same values, and type errors.
#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "model/measurements.hpp"
#include "model/refdata_records.hpp"
#include "model/session_records.hpp"

namespace agent {
namespace {

// A default record writes null for the absent Wi-Fi readings and for both ranges, and zero or
// empty values for everything else, in a fixed key order.
TEST(RecordsTest, SessionTestDataWithoutCaptureWritesNulls) {
  SessionTestData d;
  std::string text = EncodeJson(ToJson(d));
  EXPECT_EQ(text,
            R"({"iface":"","receiver":false,"moving":false,"dynamicEP":false,"dynamicEPMsg":"",)"
            R"("result":{"wifiLinkData":null,"wifiErrorCount":0,"wifiResult":{"ssid":"",)"
            R"("firstAP":"","multiAP":false,"rssiAvg":0,"rssiMin":0,"rssiMax":0,"rxAvg":0,)"
            R"("rxMin":0,"rxMax":0,"txAvg":0,"txMin":0,"txMax":0,"txRange":null,"rxRange":null},)"
            R"("l3Result":{"start":0,"end":0,"data":{"avg":0,"min":0,"max":0,"mdev":0,"rec":0,)"
            R"("sent":0,"lostPct":0,"time":0,"jitter":0},"message":"","success":false,"ip":""},)"
            R"("l4TcpResult":{"start":0,"end":0,"data":{"bytes":0,"bps":0,"jitterMs":0,)"
            R"("lostPct":0,"bdwPct":0,"mbps":0},"message":"","success":false,"ip":"","port":0,)"
            R"("udp":false},"l4UdpResult":{"start":0,"end":0,"data":{"bytes":0,"bps":0,)"
            R"("jitterMs":0,"lostPct":0,"bdwPct":0,"mbps":0},"message":"","success":false,)"
            R"("ip":"","port":0,"udp":false},"started":0,"finished":0},"parameters":{)"
            R"("l4Udp":false,"l4UdpSec":0,"l4UdpMb":0,"l4Tcp":false,"l4TcpSec":0,"l4TcpMb":0,)"
            R"("l3":false,"l3Sec":0,"l3Seq":false,"l4dscp":"","l3tos":""}})");
}

// Encode fills Source and returns a false value on success. Decoding that text and encoding it
// again must give the identical text.
TEST(RecordsTest, StoredTestDataRoundTrips) {
  SessionTest t;
  t.Data.Iface = "wlan0";
  t.Data.Moving = true;
  t.Data.Parameters.TCP = true;
  t.Data.Parameters.TCPDuration = 10;
  t.Data.Parameters.L3TOS = "184";
  t.Data.Result.L3Result.Data.Jitter = 0.25;
  t.Data.Result.L4UdpResult.Data.Mbps = 94.37;
  WifiLinkData link;
  link.RSSI = -61;
  link.TxMCS = 7;
  t.Data.Result.WifiLinkData = std::vector<WifiLinkData>{link};
  t.Data.Result.WifiResult.TxRange = std::vector<double>{};
  ASSERT_FALSE(t.Encode());

  SessionTest back;
  back.Source = t.Source;
  back.Decode();
  EXPECT_EQ(EncodeJson(ToJson(back.Data)), t.Source);
  ASSERT_TRUE(back.Data.Result.WifiLinkData.has_value());
  EXPECT_EQ(back.Data.Result.WifiLinkData->at(0).TxMCS, 7);
  EXPECT_FALSE(back.Data.Result.WifiLinkData->at(0).RxMCS.has_value());
  EXPECT_NE(t.Source.find(R"("txMCS":7,"rxMCS":null)"), std::string::npos);
  // An empty Tx range writes [] while the unset Rx range writes null, and an unset RxMCS writes
  // null.
  EXPECT_NE(t.Source.find(R"("txRange":[],"rxRange":null)"), std::string::npos);
}

// Text that does not decode leaves Data equal to a default-built record.
TEST(RecordsTest, InvalidStoredTextLeavesDataEmpty) {
  SessionTest t;
  t.Source = "{not json";
  t.Decode();
  EXPECT_EQ(EncodeJson(ToJson(t.Data)), EncodeJson(ToJson(SessionTestData{})));
}

// NaN cannot be written as JSON, so Encode reports an error and leaves the earlier Source text
// untouched.
TEST(RecordsTest, EncodeRefusesNumbersJsonCannotHold) {
  SessionTest t;
  t.Source = "kept";
  t.Data.Result.L3Result.Data.Avg = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(t.Encode());
  EXPECT_EQ(t.Source, "kept");
}

TEST(RecordsTest, FlattenedAndEmbeddedKeysSitAtTheTop) {
  TestingParameters p;
  p.Id = "x";
  p.Name = "Office";
  p.Latency = true;
  // The testing parameters are written at the top level, next to id, updated, name and display,
  // rather than as a nested object.
  EXPECT_EQ(EncodeJson(ToJson(p)),
            R"({"id":"x","updated":0,"name":"Office","display":"","durationSec":0,)"
            R"("l4Udp":false,"l4UdpSec":0,"l4UdpMb":0,"l4Tcp":false,"l4TcpSec":0,"l4TcpMb":0,)"
            R"("l3":true,"l3Sec":0,"l3Seq":false,"l4dscp":"","l3tos":""})");
  SessionLocation l;
  l.Id = "l1";
  l.X = 3;
  l.SessionPlanId = "p";
  l.SessionId = "hidden";
  // SessionId is not written, and SessionPlanId appears as "planId".
  EXPECT_EQ(EncodeJson(ToJson(l)),
            R"({"id":"l1","updated":0,"x":3,"y":0,"planId":"p","sequenceId":""})");
}

TEST(RecordsTest, DecodingFollowsKeysTypesAndNulls) {
  struct Case {
    const char* json;
    bool ok;
    const char* errorPart;
  };
  // Unknown keys are ignored and "ADDRESS" fills Address, so keys match regardless of case; null
  // leaves a field unset. A string or 1.5 for the integer port fails with the wording the cases
  // list, and cut-off JSON fails with any text.
  const Case cases[] = {
      {R"({"name":"a","port":5201,"ADDRESS":"1.2.3.4","extra":[1]})", true, ""},
      {R"({"name":null,"port":null})", true, ""},
      {R"({"port":"5201"})", false, "cannot unmarshal string into Go struct field Endpoint.port"},
      {R"({"port":1.5})", false, "cannot unmarshal number 1.5"},
      {R"({"name":true})", false, "of type string"},
      {R"([1])", false, "cannot unmarshal array into Go value of type Endpoint"},
      {R"({"name":)", false, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeJson<Endpoint>(c.json);
    EXPECT_EQ(r.ok(), c.ok) << c.json;
    if (!r.ok()) {
      EXPECT_NE(r.error().Text().find(c.errorPart), std::string::npos) << r.error().Text();
    }
  }
  auto ep = DecodeJson<Endpoint>(R"({"name":"a","port":5201,"ADDRESS":"1.2.3.4"})");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->Name, "a");
  EXPECT_EQ(ep->Port, 5201);
  EXPECT_EQ(ep->Address, "1.2.3.4");
}

TEST(RecordsTest, ListsDistinguishNullFromEmpty) {
  auto set = DecodeJson<MetricSet>(R"({"name":"m","metrics":[]})");
  ASSERT_TRUE(set.ok());
  ASSERT_TRUE(set->Metrics.has_value());
  EXPECT_TRUE(set->Metrics->empty());
  // An empty list decodes as present and writes back as []; an unset list writes null.
  EXPECT_EQ(EncodeJson(ToJson(*set)), R"({"id":"","updated":0,"name":"m","metrics":[]})");
  MetricSet none;
  EXPECT_EQ(EncodeJson(ToJson(none)), R"({"id":"","updated":0,"name":"","metrics":null})");
}

} // namespace
} // namespace agent
