// The latency runner: parsing of real ping output (captured and live on loopback), the command
// line, the setting corrections, and failure and cancellation results.
#include <gtest/gtest.h>

#include <thread>

#include "core/context.hpp"
#include "measure/l3_runner.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "unit/measure/measure_test_support.hpp"

namespace agent::measure {
namespace {

using namespace std::chrono_literals;

TEST(L3ParseTest, CapturedOutputs) {
  struct Case {
    std::string file;
    int64_t sent, rec, lost, time;
    double min, avg, max, mdev, jitter;
  };
  const std::vector<Case> cases = {
      // Replies 0.046, 0.041, 0.045, 0.062, 0.059 ms are 4, 4, 4, 6, 5 hundredths: 0+0+2+1 over 4.
      {"iputils-20221126_loopback_c5.txt", 5, 5, 0, 815, 0.041, 0.050, 0.062, 0.008, 0},
      {"iputils-20221126_loopback_c1.txt", 1, 1, 0, 0, 0.036, 0.036, 0.036, 0, 0},
      {"iputils-20221126_loopback_quiet.txt", 10, 10, 0, 1834, 0.037, 0.055, 0.063, 0.006, 0},
      {"iputils-20221126_no_reply_w2.txt", 10, 0, 100, 1844, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = ParsePingOutput(ReadFixture(c.file));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Sent, c.sent);
    EXPECT_EQ(r->Rec, c.rec);
    EXPECT_EQ(r->Lost, c.lost);
    EXPECT_EQ(r->Time, c.time);
    EXPECT_DOUBLE_EQ(r->Min, c.min);
    EXPECT_DOUBLE_EQ(r->Avg, c.avg);
    EXPECT_DOUBLE_EQ(r->Max, c.max);
    EXPECT_DOUBLE_EQ(r->Mdev, c.mdev);
    EXPECT_DOUBLE_EQ(r->Jitter, c.jitter);
  }
}
} // namespace
} // namespace agent::measure
