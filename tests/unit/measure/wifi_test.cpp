// The Wi-Fi link aggregate of one iteration, its accumulator, and the capture task on a real
// distributor.
#include <gtest/gtest.h>

#include "core/distributor.hpp"
#include "measure/wifi_aggregate.hpp"
#include "measure/wifi_capture.hpp"
#include "support/test_support.hpp"

namespace agent::measure {
namespace {

// The SSID defaults to "net", which is the SSID most cases expect.
WifiLinkData reading(std::string state, int64_t rssi, double tx, double rx, std::string mac,
                     std::string ssid = "net") {
  WifiLinkData d;
  d.State = std::move(state);
  d.RSSI = rssi;
  d.Tx = tx;
  d.Rx = rx;
  d.MAC = std::move(mac);
  d.SSID = std::move(ssid);
  return d;
}

// The test sorts the range before comparing it, so its order is not checked; a missing range fails
// the test and compares as empty.
std::vector<double> sorted(std::optional<std::vector<double>> v) {
  EXPECT_TRUE(v.has_value());
  std::vector<double> out = v.value_or(std::vector<double>{});
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WifiAggregateTest, Cases) {
  struct Case {
    std::string name;
    std::vector<WifiLinkData> in;
    std::string ssid, firstAP;
    bool multiAP;
    int64_t rssiAvg, rssiMin, rssiMax;
    double txAvg, txMin, txMax, rxAvg;
    std::vector<double> txRange;
  };
  const std::string A = "aa:aa:aa:aa:aa:aa", B = "bb:bb:bb:bb:bb:bb";
  const std::vector<Case> cases = {
      {"empty", {}, "", "", false, 0, 0, 0, 0, 0, 0, 0, {}},
      {"rssi truncates toward zero and skips zeros for min and max",
       {reading("ok", -60, 300, 10, A), reading("ok", 0, 0, 20, A), reading("ok", -63, 400, 0, A)},
       "net",
       A,
       false,
       -41,
       -63,
       -60,
       233.33,
       300,
       400,
       10,
       {0, 300, 400}},
      {"all down",
       {reading("down", -60, 300, 1, A), reading("down", -50, 1, 1, B)},
       "",
       "",
       false,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       {}},
      {"zero rssi only",
       {reading("ok", 0, 5, 5, A), reading("ok", 0, 5, 5, A)},
       "net",
       A,
       false,
       0,
       0,
       0,
       5,
       5,
       5,
       5,
       {5}},
      {"access point changes",
       {reading("ok", -50, 1, 1, A), reading("ok", -50, 1, 1, B)},
       "net",
       A,
       true,
       -50,
       -50,
       -50,
       1,
       1,
       1,
       1,
       {1}},
      {"empty mac after the first counts as a change",
       {reading("ok", -50, 1, 1, "", ""), reading("ok", -50, 1, 1, A, "x"),
        reading("ok", -50, 1, 1, "")},
       "x",
       A,
       true,
       -50,
       -50,
       -50,
       1,
       1,
       1,
       1,
       {1}},
      {"down readings are skipped entirely",
       {reading("down", -90, 9, 9, B, "other"), reading("ok", -40, 2, 3, A)},
       "net",
       A,
       false,
       -40,
       -40,
       -40,
       2,
       2,
       2,
       3,
       {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WifiLinkAggregate a = CalculateWifiAggregate(c.in);
    EXPECT_EQ(a.SSID, c.ssid);
    EXPECT_EQ(a.FirstAP, c.firstAP);
    EXPECT_EQ(a.MultiAP, c.multiAP);
    EXPECT_EQ(a.RSSIAvg, c.rssiAvg);
    EXPECT_EQ(a.RSSIMin, c.rssiMin);
    EXPECT_EQ(a.RSSIMax, c.rssiMax);
    EXPECT_DOUBLE_EQ(a.TxAvg, c.txAvg);
    EXPECT_DOUBLE_EQ(a.TxMin, c.txMin);
    EXPECT_DOUBLE_EQ(a.TxMax, c.txMax);
    EXPECT_DOUBLE_EQ(a.RxAvg, c.rxAvg);
    EXPECT_EQ(sorted(a.TxRange), c.txRange);
    // The Rx range is present in every case, including the empty one.
    EXPECT_TRUE(a.RxRange.has_value());
  }
}

TEST(WifiAggregateTest, MinMaxAvgTexts) {
  // An empty accumulator gives three empty texts.
  MinMaxAvg<double> d;
  EXPECT_EQ(d.CalcAvgMinMaxString(), std::make_tuple(std::string(), std::string(), std::string()));
  for (double v : {1.0, 0.0, 2.5})
    d.Add(v);
  EXPECT_EQ(d.Count(), 3);
  // The texts come in the order min, max, avg: the zero is skipped for min (1.00) but counted in
  // the average, 3.5 / 3 = 1.17.
  EXPECT_EQ(d.CalcAvgMinMaxString(),
            std::make_tuple(std::string("1.00"), std::string("2.50"), std::string("1.17")));
  MinMaxAvg<int64_t> i;
  for (int64_t v : {-7, 0})
    i.Add(v);
  // Integer average -7 / 2 truncates toward zero to -3, and the zero again is skipped for both min
  // and max.
  EXPECT_EQ(i.CalcMinMaxAvg(), std::make_tuple(int64_t{-7}, int64_t{-7}, int64_t{-3}));
  EXPECT_EQ(i.String(), "type:MinMaxAvg<int64_t>, min: -7, max: -7, avg: -3, sum: -7, count: 2");
}

struct WifiCaptureTest : ::testing::Test {
  std::shared_ptr<Distributor<WifiLinkResult>> wifi = NewDistributor<WifiLinkResult>();

  // Publishes a reading and waits until the capture has handled it.
  void publish(WifiCapture& cap, bool ok, int64_t rssi) {
    // Waiting until the counter passes its old value makes each step of a test see the previous
    // reading already handled.
    const int64_t seen = cap.ReadingsSeen();
    WifiLinkResult r;
    r.Success = ok;
    r.Link.State = "ok";
    r.Link.RSSI = rssi;
    wifi->Distribute(r);
    ASSERT_TRUE(test::WaitUntil([&] { return cap.ReadingsSeen() > seen; }));
  }
};

TEST_F(WifiCaptureTest, CapturesBetweenOnAndOff) {
  auto [ctx, cancel] = WithCancel(Context());
  WifiCapture cap(wifi, ctx);
  publish(cap, true, -50);
  publish(cap, false, 0); // a failure while off counts for the next capture and forgets -50

  cap.On();
  publish(cap, true, -51);
  publish(cap, true, -52);
  // The capture holds -51 and -52 and one error, from the failure published while off; the -50
  // before that failure is not carried over.
  auto first = cap.Off();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->Wld.size(), 2u);
  EXPECT_EQ(first->Wld[0].RSSI, -51);
  EXPECT_EQ(first->Errors, 1);
  EXPECT_FALSE(cap.Off().has_value()); // already off

  // The next capture starts with the last reading, once even when switched on twice, and
  // without any new reading.
  publish(cap, true, -53);
  cap.On();
  cap.On();
  auto second = cap.Off();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->Wld.size(), 1u);
  EXPECT_EQ(second->Wld[0].RSSI, -53);
  EXPECT_EQ(second->Errors, 0);

  cancel();
  cap.Join();
  // The task has left the distributor: publishing reaches nobody.
  WifiLinkResult r;
  wifi->Distribute(r);
  // Five readings were handled before cancellation; the sixth, published after Join, is not
  // counted.
  EXPECT_EQ(cap.ReadingsSeen(), 5);
}

TEST_F(WifiCaptureTest, ResetDistributorKeepsTheCaptureUntilTheRunEnds) {
  auto [ctx, cancel] = WithCancel(Context());
  WifiCapture cap(wifi, ctx);
  publish(cap, true, -40);
  // The capture still returns the reading it got before the reset, so Reset does not end the
  // capture task.
  wifi->Reset();
  cap.On();
  auto got = cap.Off();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Wld.size(), 1u);
  cancel();
  cap.Join();
}

} // namespace
} // namespace agent::measure
