// The run-time estimate of a parameter set and the catalogue lookup.
#include "refdata/metric_catalogue.hpp"

#include <gtest/gtest.h>

namespace agent {
namespace {

TestParameters params(bool l3, int64_t l3Sec, bool seq, bool tcp, int64_t tcpSec, bool udp,
                      int64_t udpSec) {
  TestParameters p;
  p.Latency = l3;
  p.LatencyDuration = l3Sec;
  p.LatencySequential = seq;
  p.TCP = tcp;
  p.TCPDuration = tcpSec;
  p.UDP = udp;
  p.UDPDuration = udpSec;
  return p;
}

TEST(MetricCatalogueTest, DurationEstimate) {
  struct Case {
    TestParameters p;
    int64_t bufferMs;
    int64_t want;
  } cases[] = {
      {params(true, 10, true, true, 10, true, 10), 500, 31},
      {params(true, 10, false, true, 10, true, 10), 500, 21},
      {params(true, 10, false, true, 10, true, 10), 0, 20},
      {params(true, 10, false, true, 10, true, 10), 1, 21}, // any buffer rounds up
      {params(true, 5, true, true, 15, false, 0), 500, 5},  // L4 counts only with both
      {params(true, 5, false, true, 15, false, 0), 500, 15},
      {params(false, 30, false, true, 4, true, 4), 2000, 10}, // latency off
      {params(true, 40, false, true, 10, true, 10), 500, 40}, // latency the longest
      {params(false, 0, false, false, 0, false, 0), 500, 0},
      {params(true, 3, true, false, 99, true, 7), 500, 3}, // TCP off: its time not counted
  };
  for (const auto& c : cases)
    EXPECT_EQ(EstimateDurationSec(c.p, c.bufferMs), c.want)
        << c.p.LatencyDuration << "/" << c.p.TCPDuration << "/" << c.p.UDPDuration;
}

TEST(MetricCatalogueTest, LookupByName) {
  ASSERT_EQ(MetricSources().size(), 12u);
  auto s = FindMetricSource("rssiMin");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Level, -75);
  EXPECT_FALSE(s->LowBest);
  EXPECT_FALSE(FindMetricSource("RSSIMIN").has_value());
}

} // namespace
} // namespace agent
