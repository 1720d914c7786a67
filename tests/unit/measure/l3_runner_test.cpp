// The latency runner: parsing of ping output (captured and live on loopback), the command line,
// the setting corrections, and failure and cancellation results.
#include <gtest/gtest.h>

#include <thread>

#include "core/context.hpp"
#include "core/utils.hpp"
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
      // Replies 0.046, 0.041, 0.045, 0.062, 0.059 ms are 4, 4, 4, 6, 5 hundredths: 3 over 4.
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

// Reply lines in the forms ping prints above 1 ms (12.3) and above 100 ms (123), which loopback
// does not produce, and a summary with fractional loss.
TEST(L3ParseTest, ReplyTimesInHundredthsAndFractionalLoss) {
  const std::string replies = "PING 10.0.0.1 (10.0.0.1) 800(828) bytes of data.\n"
                              "808 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=%s ms\n"
                              "808 bytes from 10.0.0.1: icmp_seq=2 ttl=64 time=%s ms\n"
                              "808 bytes from 10.0.0.1: icmp_seq=3 ttl=64 time=%s ms\n";
  const std::string summary = "\n--- 10.0.0.1 ping statistics ---\n15 packets transmitted, 14 "
                              "received, 6.66667% packet loss, time 2803ms\n"
                              "rtt min/avg/max/mdev = 1.230/1.270/1.310/0.033 ms\n";
  struct Case {
    const char *a, *b, *c;
    double jitter;
  };
  const std::vector<Case> cases = {
      {"1.23", "1.31", "1.27", 0.06},  // 8 and 4 hundredths
      {"0.045", "12.3", "123", 61.48}, // 4, 1230, 12300: (1226 + 11070) / 2
      {"0.001", "5.00", "5.10", 0.10}, // a time of 0 hundredths is skipped
      {"2", "2.5", "3", 0.5},          // no fraction counts as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b);
    std::string text = replies;
    for (const char* t : {c.a, c.b, c.c})
      text.replace(text.find("%s"), 2, t);
    auto r = ParsePingOutput(text + summary);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Sent, 15);
    EXPECT_EQ(r->Rec, 14);
    EXPECT_EQ(r->Lost, 6);
    EXPECT_EQ(r->Time, 2803);
    EXPECT_DOUBLE_EQ(r->Jitter, c.jitter);
  }
  // Without a summary the output is not a result.
  for (const std::string& bad : std::vector<std::string>{"", "ping: unknown host", replies}) {
    auto r = ParsePingOutput(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "result data invalid");
  }
}

// Figures far beyond anything ping prints: a reply time that does not fit in 32 bits is skipped
// like an unreadable one, and a loss percentage out of range reads as 0, instead of overflowing.
TEST(L3ParseTest, OutOfRangeFiguresAreSkipped) {
  const std::string text = "PING 10.0.0.1 (10.0.0.1) 56(84) bytes of data.\n"
                           "64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=1.00 ms\n"
                           "64 bytes from 10.0.0.1: icmp_seq=2 ttl=64 time=7777777777777777777 ms\n"
                           "64 bytes from 10.0.0.1: icmp_seq=3 ttl=64 time=1.50 ms\n"
                           "64 bytes from 10.0.0.1: icmp_seq=4 ttl=64 time=2.50 ms\n"
                           "\n--- 10.0.0.1 ping statistics ---\n"
                           "4 packets transmitted, 4 received, 10000000000000000000000% packet loss, "
                           "time 3004ms\n";
  auto r = ParsePingOutput(text);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_DOUBLE_EQ(r->Jitter, 0.75); // 100, 150, 250 hundredths
  EXPECT_EQ(r->Lost, 0);
  EXPECT_EQ(r->Sent, 4);
}

L3ExecConfig config(std::string address, int64_t seconds) {
  L3ExecConfig cfg;
  cfg.Parameters.Latency = true;
  cfg.Parameters.LatencyDuration = seconds;
  cfg.Endpoint.Address = std::move(address);
  return cfg;
}

TEST(L3RunnerTest, CommandLine) {
  const L3Settings defaults{80, 800, 0.2f};
  L3ExecConfig cfg = config("10.0.0.1", 10);
  using Args = std::vector<std::string>;
  EXPECT_EQ(L3CommandArgs(defaults, cfg),
            (Args{"ping", "10.0.0.1", "-n", "-w", "10", "-s", "800", "-i", "0.20"}));
  cfg.IgnoreResult = true;
  cfg.Interface = "wlan0";
  cfg.Parameters.L3TOS = "46";
  EXPECT_EQ(L3CommandArgs(defaults, cfg), (Args{"ping", "10.0.0.1", "-n", "-q", "-w", "10", "-s",
                                                "800", "-Q", "46", "-I", "wlan0", "-i", "0.20"}));
  for (const char* tos : {"255", "-1", "x", "4 6", ""}) {
    cfg.Parameters.L3TOS = tos;
    const Args args = L3CommandArgs(defaults, cfg);
    EXPECT_EQ(std::count(args.begin(), args.end(), "-Q"), 0) << tos;
  }
}

TEST(L3RunnerTest, SettingsBelowOneAreCorrected) {
  test::LogCapture logs;
  AppState state;
  state.Settings.Analysis.L3 = {0, -5, 0};
  auto runner = CreateL3Runner(state);
  ASSERT_TRUE(runner.ok());
  for (const char* w :
       {"no valid TOS specified", "no valid Size specified", "no valid Interval specified"})
    EXPECT_EQ(logs->Count(w), 1u) << w;
  // The corrected size and interval reach ping: 1 s at 0.2 s is about 5 requests of 800 bytes.
  L3Result r = (*runner)->Run(Context(), config("127.0.0.1", 1));
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_GE(r.Data.Sent, 3);
  EXPECT_LE(r.Data.Sent, 7);
  EXPECT_NE(logs->Text().find("-s 800"), std::string::npos);
  EXPECT_NE(logs->Text().find("-i 0.20"), std::string::npos);
}

TEST(L3RunnerTest, LoopbackRuns) {
  AppState state;
  state.Settings.Analysis.L3 = {80, 56, 0.2f};
  auto runner = *CreateL3Runner(state);

  const auto before = UnixMilliSecondAndTime().UnixMilli;
  L3Result r = runner->Run(Context(), config("127.0.0.1", 1));
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(r.IP, "127.0.0.1");
  EXPECT_GE(r.TsStart, before);
  EXPECT_GE(r.TsEnd - r.TsStart, 900);
  EXPECT_GT(r.Data.Rec, 0);
  EXPECT_EQ(r.Data.Rec, r.Data.Sent);
  EXPECT_GT(r.Data.Avg, 0);
  EXPECT_EQ(r.Message, "");

  // A quiet run (load generation) still reads the summary; it has no reply lines.
  L3ExecConfig quiet = config("127.0.0.1", 1);
  quiet.IgnoreResult = true;
  r = runner->Run(Context(), quiet);
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_GT(r.Data.Rec, 0);
  EXPECT_EQ(r.Data.Jitter, 0);

  // Not asked for: nothing runs.
  L3ExecConfig off = config("127.0.0.1", 1);
  off.Parameters.Latency = false;
  r = runner->Run(Context(), off);
  EXPECT_EQ(r.TsStart, 0);
  EXPECT_FALSE(r.Success);
}

TEST(L3RunnerTest, FailuresCarryTheReason) {
  AppState state;
  auto runner = *CreateL3Runner(state);
  struct Case {
    std::string address, iface, messagePrefix;
  };
  const std::vector<Case> cases = {
      // ping refuses the interface and prints no summary.
      {"127.0.0.1", "nosuchif0", "failure: exit status 2"},
      // An address that ping would read as an option never reaches it.
      {"-f", "", "failure: invalid endpoint address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    L3ExecConfig cfg = config(c.address, 1);
    cfg.Interface = c.iface;
    L3Result r = runner->Run(Context(), cfg);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message.rfind(c.messagePrefix, 0), 0u) << r.Message;
    EXPECT_EQ(r.IP, c.address);
  }
}

TEST(L3RunnerTest, CancellationEndsPingAtOnce) {
  AppState state;
  auto runner = *CreateL3Runner(state);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, c = cancel] {
    test::WaitUntil([] { return ChildCount("ping") > 0; });
    c();
  });
  const auto start = Clock::now();
  L3Result r = runner->Run(ctx, config("127.0.0.1", 30));
  canceller.join();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(r.TsStart, 0);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "");
  EXPECT_EQ(r.IP, "");
  EXPECT_EQ(ChildCount("ping"), 0);
}

} // namespace
} // namespace agent::measure
