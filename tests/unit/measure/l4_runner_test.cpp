// The throughput runner and the iperf3 tool: command lines, report parsing (captured reports and
// live iperf3 servers on loopback), error texts, the per-endpoint interval buffer, dynamic
// instance ports and cancellation.
#include <gtest/gtest.h>

#include <thread>

#include "measure/iperf3_tool.hpp"
#include "measure/l4_runner.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "unit/measure/measure_test_support.hpp"

namespace agent::measure {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The first client sets every option: the rate of 50 becomes "-b 51200K" (50 × 1024 kbit/s), the
// bind address adds "-B", UDP adds "-u", the reverse flag adds "-R", and the connect timeout is
// passed in milliseconds.
TEST(Iperf3ToolTest, ClientCommandLine) {
  Iperf3ClientTest t{"10.0.0.9", "10.0.0.5", 5201, true, 10, 50, "46", true, false, 2000};
  EXPECT_EQ(Iperf3ClientArgs(t),
            (Args{"iperf3", "-c", "10.0.0.9", "-p", "5201", "-B", "10.0.0.5", "-Z", "-t", "10",
                  "-b", "51200K", "-J", "-u", "-R", "--dscp", "46", "--connect-timeout", "2000"}));
  // Variations on protocol, rate, DSCP text and the ignore flag, with host, port, duration and
  // timeout held fixed.
  struct Case {
    bool udp;
    int64_t rate;
    std::string dscp;
    bool ignore;
    Args want;
  };
  // UDP gets "-b" even at rate 0 ("0K") while TCP gets it only for a nonzero rate (2 gives 2048K);
  // DSCP "64" and "x" are left out while "0" is passed; ignoring the result drops "-J", so no JSON
  // report is asked for.
  const std::vector<Case> cases = {
      {false,
       0,
       "",
       false,
       {"iperf3", "-c", "h", "-p", "1", "-Z", "-t", "5", "-J", "--connect-timeout", "9"}},
      {true,
       0,
       "64",
       false,
       {"iperf3", "-c", "h", "-p", "1", "-Z", "-t", "5", "-b", "0K", "-J", "-u",
        "--connect-timeout", "9"}},
      {false,
       2,
       "x",
       true,
       {"iperf3", "-c", "h", "-p", "1", "-Z", "-t", "5", "-b", "2048K", "--connect-timeout", "9"}},
      {false,
       0,
       "0",
       false,
       {"iperf3", "-c", "h", "-p", "1", "-Z", "-t", "5", "-J", "--dscp", "0", "--connect-timeout",
        "9"}},
  };
  for (const auto& c : cases) {
    // The empty bind address is why no expected list has "-B".
    Iperf3ClientTest t2{"h", "", 1, c.udp, 5, c.rate, c.dscp, false, c.ignore, 9};
    EXPECT_EQ(Iperf3ClientArgs(t2), c.want) << c.udp << " " << c.rate << " " << c.dscp;
  }
  // A standing server runs as a daemon ("-D") with a pid file ("-I") and binds only when an
  // address is given.
  EXPECT_EQ(Iperf3ServerArgs(5201, "/d/l4pid/a.pid", "10.0.0.5"),
            (Args{"iperf3", "-s", "-p", "5201", "-D", "-I", "/d/l4pid/a.pid", "-B", "10.0.0.5"}));
  // The one-shot server adds "-1" so it serves a single client and exits.
  EXPECT_EQ(Iperf3OneShotServerArgs(50000, "p"),
            (Args{"iperf3", "-s", "-1", "-p", "50000", "-D", "-I", "p"}));
}

// Mbps divides bits per second by 1,000,000 and rounds to two decimals, so 1234567 gives 1.23. The
// percentage is of the configured rate and is capped at 100: 94.3 of 100 gives 94.3, while 94.3 of
// 50 gives 100. A rate of 0 also gives 100, and zero or negative throughput gives 0 for both.
TEST(Iperf3ToolTest, RateFigures) {
  struct Case {
    double bps;
    int64_t rate;
    double mbps, pct;
  };
  // For 1234567 bps at rate 3 the expected 41 equals 1.23 / 3 × 100, the share of the rounded
  // figure.
  for (const auto& c : std::vector<Case>{{94300000, 100, 94.3, 94.3},
                                         {94300000, 50, 94.3, 100},
                                         {94300000, 0, 94.3, 100},
                                         {1234567, 3, 1.23, 41},
                                         {0, 100, 0, 0},
                                         {-1, 0, 0, 0}}) {
    L4ResultData d;
    CalcMbpsAndBandwidthPercent(c.bps, c.rate, d);
    EXPECT_DOUBLE_EQ(d.Mbps, c.mbps) << c.bps << "/" << c.rate;
    EXPECT_DOUBLE_EQ(d.BdwPct, c.pct) << c.bps << "/" << c.rate;
  }
}

TEST(Iperf3ToolTest, CapturedReports) {
  // A TCP report with rate 0 reads 100 percent bandwidth, and its jitter stays 0.
  auto tcp = ParseTcpReport(ReadFixture("iperf3-3.12_tcp_t1.json"), 0);
  ASSERT_TRUE(tcp.ok()) << tcp.error().Text();
  EXPECT_EQ(tcp->Bytes, 2291138560);
  EXPECT_DOUBLE_EQ(tcp->Bps, 18326799303.3);
  EXPECT_DOUBLE_EQ(tcp->Mbps, 18326.8);
  EXPECT_DOUBLE_EQ(tcp->BdwPct, 100);
  EXPECT_EQ(tcp->JitterMs, 0);

  // At rate 300, 100.13 Mbps gives 33.38 percent (100.13 / 300 × 100 = 33.376, rounded).
  auto udp = ParseUdpReport(ReadFixture("iperf3-3.12_udp_t1.json"), 300);
  ASSERT_TRUE(udp.ok()) << udp.error().Text();
  EXPECT_EQ(udp->Bytes, 12517376);
  EXPECT_DOUBLE_EQ(udp->Bps, 100126492.2);
  EXPECT_DOUBLE_EQ(udp->Mbps, 100.13);
  EXPECT_DOUBLE_EQ(udp->BdwPct, 33.38);
  EXPECT_DOUBLE_EQ(udp->JitterMs, 0.01);
  EXPECT_DOUBLE_EQ(udp->LostPct, 0);

  // A first stream without throughput falls back to the sums.
  auto fallback = ParseUdpReport(
      R"({"end":{"streams":[{"udp":{"bytes":1,"bits_per_second":0,"jitter_ms":9}}],)"
      R"("sum":{"bytes":5000,"bits_per_second":2000000,"jitter_ms":0.125,"lost_percent":1.555}}})",
      4);
  ASSERT_TRUE(fallback.ok());
  // The sums give 5000 bytes, jitter 0.125 rounded to 0.13, loss 1.555 rounded to 1.56, and 2 Mbps
  // of a rate of 4, which is 50 percent.
  EXPECT_EQ(fallback->Bytes, 5000);
  EXPECT_DOUBLE_EQ(fallback->JitterMs, 0.13);
  EXPECT_DOUBLE_EQ(fallback->LostPct, 1.56);
  EXPECT_DOUBLE_EQ(fallback->BdwPct, 50);

  // Text that is not JSON fails; rfind at position 0 checks that the error text starts with the
  // prefix.
  auto bad = ParseTcpReport("iperf3: error - oops", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("failed to parse json from result: ", 0), 0u);
}

// Byte counts that no 64-bit signed count can hold read as 0, like a missing one; a count written
// as a whole float still reads.
TEST(Iperf3ToolTest, ByteCountsOutOfRangeReadAsZero) {
  struct Case {
    std::string bytes;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"1e300", 0}, {"-1e300", 0}, {"18446744073709551615", 0}, {"2.5e3", 2500}, {"7", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The fixed 8,000,000 bits per second shows that the rest of the report still reads (8 Mbps)
    // when the byte count is dropped.
    const std::string sums = R"({"bytes":)" + c.bytes + R"(,"bits_per_second":8000000})";
    // The TCP parser reads end.sum_sent and the UDP parser reads end.sum, so each gets the same
    // sums under its own key.
    auto tcp = ParseTcpReport(R"({"end":{"sum_sent":)" + sums + "}}", 0);
    ASSERT_TRUE(tcp.ok()) << tcp.error().Text();
    EXPECT_EQ(tcp->Bytes, c.want);
    EXPECT_DOUBLE_EQ(tcp->Mbps, 8);
    auto udp = ParseUdpReport(R"({"end":{"sum":)" + sums + "}}", 0);
    ASSERT_TRUE(udp.ok()) << udp.error().Text();
    EXPECT_EQ(udp->Bytes, c.want);
  }
}

TEST(Iperf3ToolTest, ErrorTexts) {
  const Logger log = GetLogger("TEST");
  const Error exit1 = Error::New("exit status 1");
  struct Case {
    std::string output, want;
  };
  // The plain control-message error maps to two lines of text; the error in the captured JSON is
  // used as it stands; an empty JSON error, text that is not JSON and empty output all fall back
  // to the text of the exit error.
  const std::vector<Case> cases = {
      {"iperf3: error - unable to send control message: Bad file descriptor",
       "command failure\nendpoint down or busy"},
      {ReadFixture("iperf3-3.12_error_server_killed_midtest.json"), "the server has terminated"},
      {R"({"error":""})", "exit status 1"},
      {"not json", "exit status 1"},
      {"", "exit status 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Iperf3ErrorText(c.output, exit1, log), c.want) << c.output.substr(0, 40);
  // The endpoint error counts as a command failure, which matches the two lines the first case
  // expects.
  EXPECT_TRUE(Is(ErrEndpointDownOrBusy(), ErrCommandFailure()));
}

struct L4RunnerTest : ::testing::Test {
  // The endpoint id is built from the port, so each test server gets its own interval buffer. UDP
  // is paced at 20 (UDPBandwidthMB), and both tests run for the given number of seconds.
  L4ExecConfig config(int port, bool udp, bool tcp, int64_t seconds = 1) {
    L4ExecConfig cfg;
    cfg.Endpoint.Id = "ep-" + std::to_string(port);
    cfg.Endpoint.Address = "127.0.0.1";
    cfg.Endpoint.Port = port;
    cfg.Parameters.UDP = udp;
    cfg.Parameters.UDPDuration = seconds;
    cfg.Parameters.UDPBandwidthMB = 20;
    cfg.Parameters.TCP = tcp;
    cfg.Parameters.TCPDuration = seconds;
    return cfg;
  }
  // CreateL4Runner returns a result that is dereferenced directly, which assumes these settings
  // are accepted. A buffer of 1 ms lets back-to-back runs on one endpoint go on with almost no
  // wait.
  std::shared_ptr<L4Runner> runner(int64_t bufferMs = 500) {
    AppState state;
    state.Settings.Analysis.L4.IntervalBufferMs = bufferMs;
    state.Settings.Analysis.L4.ConnectTimeoutMs = 2000;
    return *CreateL4Runner(state);
  }
  // Each test must end with no iperf3 client ("-c") left among this process's children.
  void TearDown() override { EXPECT_EQ(ChildCount("iperf3", "-c"), 0); }
};

TEST_F(L4RunnerTest, LoopbackTestsBothWays) {
  Iperf3Server server;
  auto r = runner(1);
  // The same server takes both directions; cfg.Receiver is the only thing that changes between the
  // two runs.
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "normal");
    L4ExecConfig cfg = config(server.port(), true, true);
    cfg.Receiver = reverse;
    L4ResultGroup g = r->Run(Context(), cfg);
    for (const L4Result* res : {&g.UDP, &g.TCP}) {
      EXPECT_TRUE(res->Success) << res->Message;
      EXPECT_EQ(res->IP, "127.0.0.1");
      EXPECT_EQ(res->Port, server.port());
      EXPECT_GT(res->Data.Bytes, 0);
      EXPECT_GT(res->Data.Mbps, 0);
      // Timestamps are in milliseconds, so a 1-second test must span at least 900.
      EXPECT_GE(res->TsEnd - res->TsStart, 900);
    }
    EXPECT_TRUE(g.UDP.UDP);
    EXPECT_FALSE(g.TCP.UDP);
    // UDP is paced at 20 Mbit/s (20480 kbit/s); loss under load may only lower it.
    EXPECT_GT(g.UDP.Data.Mbps, 10);
    EXPECT_LT(g.UDP.Data.Mbps, 22);
    EXPECT_LE(g.UDP.Data.BdwPct, 100);
    // UDP runs first and has finished before TCP starts.
    EXPECT_LE(g.UDP.TsEnd, g.TCP.TsStart);
  }
}

TEST_F(L4RunnerTest, FailuresAreReported) {
  auto r = runner(1);
  // Nothing listens on the port: iperf3 reports the refusal (with exit status 0 in its JSON).
  L4ResultGroup g = r->Run(Context(), config(FreePort(), false, true));
  EXPECT_FALSE(g.TCP.Success);
  EXPECT_EQ(g.TCP.Message, "unable to connect to server: Connection refused");
  EXPECT_EQ(g.TCP.Data.Bytes, 0);

  // A server busy with another client refuses the second one.
  Iperf3Server busy;
  // The first test lasts 4 seconds and runs on its own thread so that it holds the server while
  // the second one connects.
  std::thread first([&] { r->Run(Context(), config(busy.port(), false, true, 4)); });
  // The second run waits until the server has taken the first client, since otherwise it could win
  // the race.
  test::WaitUntil([&] { return busy.Output().find("Accepted connection") != std::string::npos; });
  L4ExecConfig second = config(busy.port(), false, true);
  second.Endpoint.Id = "other"; // no buffer wait behind the first test
  g = r->Run(Context(), second);
  first.join();
  EXPECT_FALSE(g.TCP.Success);
  EXPECT_EQ(g.TCP.Message, "the server is busy running a test. try again later");

  // Load generation does not look at the outcome.
  L4ExecConfig ignore = config(FreePort(), false, true);
  ignore.IgnoreResult = true;
  g = r->Run(Context(), ignore);
  // With IgnoreResult the refused connection still counts as success, but no bytes are reported.
  EXPECT_TRUE(g.TCP.Success);
  EXPECT_EQ(g.TCP.Data.Bytes, 0);
}

TEST_F(L4RunnerTest, BufferSpacesTestsOnOneEndpointButNotDynamicOnes) {
  Iperf3Server server;
  Iperf3Server dyn1;
  Iperf3Server dyn2;
  test::LogCapture logs;
  // A 2500 ms buffer: a second run on the same endpoint id must wait that long after the first one
  // ends.
  auto r = runner(2500);
  L4ExecConfig cfg = config(server.port(), false, true);
  L4ResultGroup a = r->Run(Context(), cfg);
  L4ResultGroup b = r->Run(Context(), cfg);
  ASSERT_TRUE(a.TCP.Success && b.TCP.Success) << a.TCP.Message << b.TCP.Message;
  // 2400 leaves 100 ms of slack against the 2500 ms buffer.
  EXPECT_GE(b.TCP.TsStart - a.TCP.TsEnd, 2400);
  EXPECT_EQ(logs->Count("interval buffer was required, ok"), 1u);

  // Two instances: UDP on the first, TCP on the second, no buffer wait.
  L4ExecConfig dyn = config(server.port(), true, true);
  dyn.DynamicEP = {L4DynamicEndpointInstance{}, L4DynamicEndpointInstance{}};
  dyn.DynamicEP[0].Port = dyn1.port();
  dyn.DynamicEP[1].Port = dyn2.port();
  L4ResultGroup d = r->Run(Context(), dyn);
  EXPECT_TRUE(d.UDP.Success && d.TCP.Success) << d.UDP.Message << d.TCP.Message;
  EXPECT_EQ(d.UDP.Port, dyn1.port());
  EXPECT_EQ(d.TCP.Port, dyn2.port());
  // The log count stays at one, so the dynamic instances caused no new buffer wait.
  EXPECT_EQ(logs->Count("interval buffer was required"), 1u);

  // One instance for two tests: TCP falls back to the endpoint's port and its buffer.
  dyn.DynamicEP.resize(1);
  d = r->Run(Context(), dyn);
  EXPECT_EQ(d.UDP.Port, dyn1.port());
  EXPECT_EQ(d.TCP.Port, server.port());
  EXPECT_TRUE(d.UDP.Success && d.TCP.Success) << d.UDP.Message << d.TCP.Message;
}

TEST_F(L4RunnerTest, SettingsOutOfRangeAreCorrected) {
  struct Case {
    int64_t buffer, connect;
    size_t bufferWarnings, connectWarnings;
  };
  // A buffer of 0 or 5000 and a connect timeout of 0 each log a warning, while 3000 and 2000 do
  // not, and neither does a timeout of 1. Creation succeeds in every case.
  for (const auto& c : std::vector<Case>{{0, 0, 1, 1}, {5000, 1, 1, 0}, {3000, 2000, 0, 0}}) {
    test::LogCapture logs;
    AppState state;
    // The three values fill IntervalBufferMs, ConnectTimeoutMs and one more setting left at 0.
    state.Settings.Analysis.L4 = {c.buffer, c.connect, 0};
    ASSERT_TRUE(CreateL4Runner(state).ok());
    EXPECT_EQ(logs->Count("no valid IntervalBufferMs specified"), c.bufferWarnings) << c.buffer;
    EXPECT_EQ(logs->Count("no valid ConnectTimeoutMs specified"), c.connectWarnings) << c.connect;
  }
}

TEST_F(L4RunnerTest, CancellationStopsTheRunningTestAndSkipsTheRest) {
  Iperf3Server server;
  auto r = runner(1);
  auto [ctx, cancel] = WithCancel(Context());
  // Cancels only after an iperf3 client is running, so cancellation hits a test in progress.
  std::thread canceller([c = cancel] {
    test::WaitUntil([] { return ChildCount("iperf3", "-c") > 0; });
    c();
  });
  const auto start = Clock::now();
  // The 30-second tests would far exceed the 10-second bound below unless cancellation stops them.
  L4ResultGroup g = r->Run(ctx, config(server.port(), true, true, 30));
  canceller.join();
  EXPECT_LT(Clock::now() - start, 10s);
  // Even the UDP test that was running reports no start time, and TCP never starts.
  EXPECT_EQ(g.UDP.TsStart, 0);
  EXPECT_EQ(g.TCP.TsStart, 0);
  EXPECT_FALSE(g.UDP.Success || g.TCP.Success);
}

} // namespace
} // namespace agent::measure
