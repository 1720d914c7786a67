// The analysis runner with real ping and iperf3 servers on loopback: limits, sequential and
// parallel tasks, hand-over without loss, connectivity check, Wi-Fi capture, cancellation, and
// dynamic endpoints reserved from an HTTPS test server.
#include <gtest/gtest.h>

#include <thread>

#include "core/global_channels.hpp"
#include "core/json_writer.hpp"
#include "core/security_key.hpp"
#include "core/utils.hpp"
#include "measure/analysis_runner.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "unit/measure/measure_test_support.hpp"

namespace agent::measure {
namespace {

using namespace std::chrono_literals;

// Each test gets an AppState with a cancellable context and a command for one counted iteration
// sent to two subscribers. create() builds the runner, and TearDown cancels, joins and checks that
// no ping or iperf3 client process outlives the test.
struct AnalysisRunnerTest : ::testing::Test {
  AppState state;
  std::shared_ptr<AnalysisRunner> runner;
  CancelFunc cancel;
  AnalysisCommand cmd;

  void SetUp() override {
    // The run identifier is the owner sent in every dynamic-endpoint request and one input of the
    // security key.
    state.RunId = "ownerRunIdentifier00";
    // The runner queues its remarks on these channels, which remarks() reads, and takes Wi-Fi
    // readings from this distributor.
    state.Channels = std::make_shared<GlobalChannels>();
    state.Distributors.Wifi = NewDistributor<WifiLinkResult>();
    // Latency settings in the order TOS, size and interval.
    state.Settings.Analysis.L3 = {80, 56, 0.2f};
    state.Settings.Analysis.L4 = {1, 2000, 2000};
    Context ctx;
    std::tie(ctx, cancel) = WithCancel(Context());
    cmd.Ctx = ctx;
    cmd.Id = "cmdIdentif";
    cmd.LimitType = "count";
    cmd.LimitValue = 1;
    cmd.Subscribers = [] { return std::vector<std::string>{"clientA", "clientB"}; };
  }

  void TearDown() override {
    cancel();
    runner.reset(); // joins every run
    // Counting only iperf3 processes with -c leaves the test's own Iperf3Server instances out.
    EXPECT_EQ(ChildCount("ping"), 0);
    EXPECT_EQ(ChildCount("iperf3", "-c"), 0);
  }

  // The default targets the usual dynamic-endpoint port; DynamicEndpointTest passes its HTTPS test
  // server's port instead.
  void create(int dynamicPort = DynamicEndpointClient::kPort) {
    AnalysisRunnerOptions opts;
    opts.DynamicPort = dynamicPort;
    auto r = CreateAnalysisRunner(state, opts);
    ASSERT_TRUE(r.ok());
    runner = *r;
  }

  // Every analysis aims at loopback; the port matters only for tests that run iperf3.
  AnalysisConfig config(int port) {
    AnalysisConfig cfg;
    cfg.Endpoint.Id = "ep1";
    cfg.Endpoint.Address = "127.0.0.1";
    cfg.Endpoint.Port = port;
    return cfg;
  }

  // Every result until the queue ends; fails when it does not end within the limit.
  std::vector<SessionTestData> drain(const Chan<SessionTestData>& out,
                                     std::chrono::seconds limit = 60s) {
    std::vector<SessionTestData> got;
    const auto until = Clock::now() + limit;
    SessionTestData d;
    while (true) {
      // RecvUntil returns Value for each result and Closed once the runner ends the queue; any
      // other status, such as the deadline passing, fails the expectation and returns what
      // arrived.
      RecvStatus st = out.RecvUntil(Context(), until, d);
      if (st == RecvStatus::Value) {
        got.push_back(d);
        continue;
      }
      EXPECT_EQ(st, RecvStatus::Closed);
      return got;
    }
  }

  // The "cmdm" remarks queued so far, for the first subscriber.
  std::vector<SessionTestMessage> remarks() {
    std::vector<SessionTestMessage> out;
    auto q = state.Channels->GetSocketMessageChannelReader();
    // TryRecv does not block, so this takes only what is queued now and leaves the queue empty for
    // the next call; every message must be a cmdm remark whose data decodes without error.
    while (auto m = q.TryRecv()) {
      EXPECT_EQ(m->Message.MsgType, "cmdm");
      if (m->ClientId != "clientA") continue;
      SessionTestMessage msg;
      EXPECT_FALSE(FromJson(m->Message.Data, msg));
      out.push_back(msg);
    }
    return out;
  }
};

TEST_F(AnalysisRunnerTest, ParallelAndSequentialIterations) {
  Iperf3Server server;
  create();
  struct Case {
    bool sequential;
    std::string mode;
  };
  // Parallel with the default mode, then sequential in receive mode; Receiver must be set only for
  // receive.
  for (const auto& c : std::vector<Case>{{false, ""}, {true, "receive"}}) {
    SCOPED_TRACE(c.sequential ? "sequential" : "parallel");
    AnalysisConfig cfg = config(server.port());
    cfg.Parameters.Latency = true;
    cfg.Parameters.LatencyDuration = 1;
    cfg.Parameters.LatencySequential = c.sequential;
    cfg.Parameters.TCP = true;
    cfg.Parameters.TCPDuration = 1;
    cfg.L4Mode = c.mode;
    cfg.Moving = true;
    // Two counted iterations must give exactly two results.
    cmd.LimitValue = 2;
    auto got = drain(runner->Run(cmd, cfg));
    ASSERT_EQ(got.size(), 2u);
    for (const auto& d : got) {
      const NetAnalysisResult& r = d.Result;
      EXPECT_TRUE(r.L3Result.Success) << r.L3Result.Message;
      EXPECT_TRUE(r.L4TcpResult.Success) << r.L4TcpResult.Message;
      // UDP is not enabled, so its result keeps a zero start time.
      EXPECT_EQ(r.L4UdpResult.TsStart, 0);
      EXPECT_EQ(d.Receiver, c.mode == "receive");
      EXPECT_TRUE(d.Moving);
      EXPECT_FALSE(d.DynamicEP);
      EXPECT_EQ(d.Parameters.LatencySequential, c.sequential);
      EXPECT_LE(r.Started, r.L3Result.TsStart);
      EXPECT_GE(r.Finished, r.L4TcpResult.TsEnd);
      // Sequential: latency, then throughput. Parallel: both at once.
      if (c.sequential)
        EXPECT_LE(r.L3Result.TsEnd, r.L4TcpResult.TsStart);
      else
        EXPECT_LT(r.L4TcpResult.TsStart, r.L3Result.TsEnd);
      // No capture: no readings, but an aggregate with empty ranges.
      const std::string json = EncodeJson(ToJson(d));
      EXPECT_NE(json.find(R"("wifiLinkData":null)"), std::string::npos);
      EXPECT_NE(json.find(R"("txRange":[],"rxRange":[])"), std::string::npos);
    }
  }
}

TEST_F(AnalysisRunnerTest, TimeLimitAndRestartGap) {
  test::LogCapture logs;
  create();
  // No test enabled: iterations are only spaced by the 500 ms restart gap.
  cmd.LimitType = "time";
  cmd.LimitValue = 1;
  auto got = drain(runner->Run(cmd, config(1)));
  // A start-to-start gap of at least 500 ms within one second allows two or three iterations; 495
  // gives a few milliseconds of tolerance, and the run as a whole must still cover the full
  // second.
  ASSERT_GE(got.size(), 2u);
  ASSERT_LE(got.size(), 3u);
  for (size_t i = 1; i < got.size(); i++)
    EXPECT_GE(got[i].Result.Started - got[i - 1].Result.Started, 495);
  EXPECT_GE(got.back().Result.Finished - got.front().Result.Started, 1000);
  EXPECT_GE(logs->Count("insufficient gap between test restart, waiting"), 1u);
  // The time limit ends the run exactly once.
  EXPECT_EQ(logs->Count("quitting due to exec limit (time)"), 1u);
}

TEST_F(AnalysisRunnerTest, ResultsWaitForASlowConsumer) {
  test::LogCapture logs;
  create();
  cmd.LimitValue = 3;
  auto out = runner->Run(cmd, config(1));
  // The consumer does not read: the second result waits instead of being dropped.
  ASSERT_TRUE(test::WaitUntil([&] { return logs->Count("setting up test") >= 2; }));
  EXPECT_FALSE(
      test::WaitUntil([&] { return logs->Count("execution instance completed") >= 2; }, 1500ms));
  auto got = drain(out);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(logs->Count("unable to send analysis results"), 0u);
}

TEST_F(AnalysisRunnerTest, IgnoredResultsAreNotHandedOut) {
  create();
  AnalysisConfig cfg = config(1);
  cfg.IgnoreResult = true;
  cmd.LimitValue = 2;
  // Two iterations still run, but nothing is handed out, and the queue still closes.
  EXPECT_TRUE(drain(runner->Run(cmd, cfg)).empty());
}

TEST_F(AnalysisRunnerTest, ConnectivityCheck) {
  test::LogCapture logs;
  create();
  AnalysisConfig ok = config(1);
  ok.ConfirmConnectivitySec = 1;
  // A passing check leaves one result and one non-persistent Connectivity ok remark tied to the
  // command Id.
  EXPECT_EQ(drain(runner->Run(cmd, ok)).size(), 1u);
  auto r = remarks();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Message, "Connectivity ok");
  EXPECT_EQ(r[0].CommandId, "cmdIdentif");
  EXPECT_FALSE(r[0].Persist);

  // ping refuses the interface in every slot (3 + 1 seconds): no result at all.
  AnalysisConfig bad = config(1);
  bad.Interface = "nosuchif0";
  bad.ConfirmConnectivitySec = 4;
  // remarks() has already emptied the earlier remark, so only the failure remark is seen; it
  // persists, the log reports two tries, and the run aborts once.
  EXPECT_TRUE(drain(runner->Run(cmd, bad)).empty());
  r = remarks();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Message, "Connectivity check failed");
  EXPECT_TRUE(r[0].Persist);
  EXPECT_NE(logs->Text().find(R"("tests": 2)"), std::string::npos) << logs->Text();
  EXPECT_EQ(logs->Count("aborting due to connectivity failure"), 1u);
}

TEST_F(AnalysisRunnerTest, CancellationMidTestEndsPromptly) {
  Iperf3Server server;
  create();
  AnalysisConfig cfg = config(server.port());
  cfg.Parameters.Latency = true;
  cfg.Parameters.LatencyDuration = 30;
  cfg.Parameters.TCP = true;
  cfg.Parameters.TCPDuration = 30;
  cfg.AddWifi = true;
  cmd.LimitType = "unlimited";
  auto out = runner->Run(cmd, cfg);
  // Both ping and an iperf3 client must be running, so the cancel lands in the middle of parallel
  // 30 s tests.
  ASSERT_TRUE(
      test::WaitUntil([] { return ChildCount("ping") > 0 && ChildCount("iperf3", "-c") > 0; }));
  const auto start = Clock::now();
  cancel();
  // The cancelled iteration is still handed out, then the queue ends.
  auto got = drain(out, 10s);
  // Ending within 5 s of a 30 s test shows the child processes are stopped rather than waited for.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_LE(got.size(), 1u);
  EXPECT_EQ(ChildCount("ping"), 0);
  EXPECT_EQ(ChildCount("iperf3", "-c"), 0);
}

TEST_F(AnalysisRunnerTest, WifiCaptureDuringTests) {
  create();
  AnalysisConfig cfg = config(1);
  cfg.Parameters.Latency = true;
  cfg.Parameters.LatencyDuration = 2;
  cfg.AddWifi = true;
  std::atomic<bool> stop{false};
  // Publishes a reading every 100 ms with the RSSI falling by one each time, so the minimum ends
  // below the maximum.
  std::thread publisher([&] {
    int64_t rssi = -50;
    while (!stop) {
      WifiLinkResult r;
      r.Success = true;
      r.Link.State = "ok";
      r.Link.SSID = "lab";
      r.Link.MAC = "aa:bb:cc:dd:ee:ff";
      r.Link.RSSI = rssi--;
      r.Link.Tx = 100;
      state.Distributors.Wifi->Distribute(r);
      std::this_thread::sleep_for(100ms); // the link monitor's pace, not synchronisation
    }
  });
  auto got = drain(runner->Run(cmd, cfg));
  // The publisher stops only after the run ends, so readings cover the whole test.
  stop = true;
  publisher.join();
  ASSERT_EQ(got.size(), 1u);
  const NetAnalysisResult& r = got[0].Result;
  ASSERT_TRUE(r.WifiLinkData.has_value());
  // Two seconds at 100 ms leave room for at least five captured readings.
  EXPECT_GE(r.WifiLinkData->size(), 5u);
  EXPECT_EQ(r.WifiResult.SSID, "lab");
  EXPECT_EQ(r.WifiResult.TxAvg, 100);
  EXPECT_LT(r.WifiResult.RSSIMin, r.WifiResult.RSSIMax);
}

// The test endpoint's side of the dynamic-endpoint protocol, over HTTPS.
struct DynamicEndpointTest : AnalysisRunnerTest {
  // Answers the enabled check positively unless a case sets otherwise; reserveAnswer stays empty
  // unless a test sets it.
  std::string enabledAnswer = R"({"enabled":true,"reason":"ok"})";
  std::string reserveAnswer;
  std::unique_ptr<HttpsTestServer> endpoint;

  void startEndpoint() {
    // The enabled check is matched by prefix because it carries a query string, reserve is matched
    // exactly, and anything else, such as release, gets an empty 200.
    endpoint = std::make_unique<HttpsTestServer>([this](const ReceivedRequest& req) {
      if (req.Target.rfind("/api/l4server/dynamic/enabled?", 0) == 0)
        return HttpsTestServer::Answer{200, enabledAnswer};
      if (req.Target == "/api/l4server/dynamic/reserve")
        return HttpsTestServer::Answer{200, reserveAnswer};
      return HttpsTestServer::Answer{200, ""};
    });
  }
  // Recorded requests whose target holds /dynamic/ followed by the given path.
  std::vector<ReceivedRequest> requests(const std::string& path) {
    std::vector<ReceivedRequest> out;
    for (const auto& r : endpoint->Requests())
      if (r.Target.find("/dynamic/" + path) != std::string::npos) out.push_back(r);
    return out;
  }
};

TEST_F(DynamicEndpointTest, ReservedInstancesAreUsedAndReleased) {
  Iperf3Server own, udpInstance, tcpInstance;
  // Two instances are reserved, each pointing at its own loopback iperf3 server, so the ports in
  // the results show which instance each test used, and own, the endpoint's port, must go unused
  // for UDP and TCP.
  reserveAnswer = R"([{"id":"aaaaaaaaaa","proc":1,"port":)" + std::to_string(udpInstance.port()) +
                  R"(,"reserved":1,"duration":35},{"id":"bbbbbbbbbb","proc":2,"port":)" +
                  std::to_string(tcpInstance.port()) + R"(,"reserved":1,"duration":35}])";
  startEndpoint();
  create(endpoint->port());
  AnalysisConfig cfg = config(own.port());
  cfg.Endpoint.ApiKey = "theApiKeyOfTheEndpt";
  cfg.UseDynamicEndpoint = true;
  cfg.Parameters = {true, 1, 10, true, 1, 0, true, 1, true, "", ""};
  cmd.LimitValue = 2;
  auto got = drain(runner->Run(cmd, cfg));
  ASSERT_EQ(got.size(), 2u);
  for (const auto& d : got) {
    EXPECT_TRUE(d.DynamicEP);
    EXPECT_EQ(d.DynamicEPMsg, "ok");
    EXPECT_EQ(d.Result.L4UdpResult.Port, udpInstance.port());
    EXPECT_EQ(d.Result.L4TcpResult.Port, tcpInstance.port());
    EXPECT_TRUE(d.Result.L4UdpResult.Success) << d.Result.L4UdpResult.Message;
    EXPECT_TRUE(d.Result.L4TcpResult.Success) << d.Result.L4TcpResult.Message;
  }
  // The key sent is BadSecurityKey of the run id and the api key, the digest SecurityKeyTest
  // checks.
  const std::string key = BadSecurityKey(state.RunId, cfg.Endpoint.ApiKey);
  auto checks = requests("enabled");
  // The enabled check happens once per run, not once per iteration.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Method, "GET");
  EXPECT_EQ(checks[0].Target,
            "/api/l4server/dynamic/enabled?owner=ownerRunIdentifier00&key=" + key);
  // Renewed in every iteration: two tests, UDP + TCP + sequential latency seconds.
  auto reserves = requests("reserve");
  ASSERT_EQ(reserves.size(), 2u);
  EXPECT_EQ(reserves[0].Method, "POST");
  EXPECT_EQ(reserves[0].ContentType, "application/json; charset=UTF-8");
  EXPECT_EQ(reserves[0].Body, R"({"apiCheck":")" + key +
                                  R"(","owner":"ownerRunIdentifier00","count":2,"durationSec":3})");
  // A single release at the end of the run.
  auto releases = requests("release");
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].Body, R"({"apiCheck":")" + key + R"(","owner":"ownerRunIdentifier00"})");
}

TEST_F(DynamicEndpointTest, RefusalsFallBackToTheEndpointPort) {
  Iperf3Server own;
  struct Case {
    std::string name, apiKey, enabled, reserve, wantMsg, wantRemark;
    size_t reserves;
  };
  // A rejected or missing key, an unreadable check answer and a refused reservation all fall back
  // to the endpoint's own port: TCP still runs there and succeeds, and one remark with the given
  // prefix gives the reason. With no key no check is sent, and only a passed check leads to a
  // reserve request.
  const std::vector<Case> cases = {
      {"key rejected", "k", R"({"enabled":false,"reason":"invalid api key"})", "",
       "invalid api key", "Dynamic EP check failed - invalid api key", 0},
      {"no key", "", "", "", "missing api key", "Dynamic EP check failed - missing api key", 0},
      {"check answer unreadable", "k", "<html>", "", "failed to parse dynamic endpoint response",
       "Dynamic EP check failed - failed to parse dynamic endpoint response", 0},
      {"reservation refused", "k", R"({"enabled":true,"reason":""})",
       R"({"val":"command failure\n- insufficient ports available"})",
       "Failed to reserve dynamic endpoints", "Dynamic EP reservation failure: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enabledAnswer = c.enabled;
    reserveAnswer = c.reserve;
    startEndpoint();
    create(endpoint->port());
    AnalysisConfig cfg = config(own.port());
    cfg.Endpoint.ApiKey = c.apiKey;
    cfg.UseDynamicEndpoint = true;
    cfg.Parameters.TCP = true;
    cfg.Parameters.TCPDuration = 1;
    auto got = drain(runner->Run(cmd, cfg));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].DynamicEP);
    EXPECT_EQ(got[0].DynamicEPMsg, c.wantMsg);
    EXPECT_EQ(got[0].Result.L4TcpResult.Port, own.port());
    EXPECT_TRUE(got[0].Result.L4TcpResult.Success) << got[0].Result.L4TcpResult.Message;
    auto r = remarks();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Message.rfind(c.wantRemark, 0), 0u) << r[0].Message;
    EXPECT_EQ(requests("reserve").size(), c.reserves);
    EXPECT_EQ(requests("enabled").size(), c.apiKey.empty() ? 0u : 1u);
    // The runner is reset first, joining its runs, then the server; the next case starts both
    // afresh with its own answers.
    runner.reset();
    endpoint.reset();
  }
}

// With a 1000 ms client, a normal request returns the status text and body.
TEST(HttpsClientTest, TimeoutAndTransportErrors) {
  HttpsTestServer slow([&](const ReceivedRequest&) { return HttpsTestServer::Answer{200, "{}"}; });
  auto client = NewCurlHttpsClient(1000);
  auto ok = client->Get("https://127.0.0.1:" + std::to_string(slow.port()) + "/x");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->StatusText, "200 OK");
  EXPECT_EQ(ok->Body, "{}");

  // A listener that never answers: the whole request ends at the time-out as "timeout".
  int port = 0;
  {
    // A helper process binds a loopback port, prints it, accepts one connection and then never
    // answers.
    test::Process silent({"python3", "-c",
                          "import socket,sys,time\n"
                          "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(1)\n"
                          "print(s.getsockname()[1], flush=True)\n"
                          "c=s.accept(); time.sleep(60)\n"});
    ASSERT_TRUE(test::WaitUntil([&] { return !silent.Out().empty(); }));
    port = std::stoi(silent.Out());
    const auto start = Clock::now();
    auto res = client->Get("https://127.0.0.1:" + std::to_string(port) + "/x");
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(Is(res.error(), ErrTimeout()));
    EXPECT_EQ(res.error().Text(), "timeout");
    // The client's 1 s time-out, not the helper's 60 s sleep, ends the request.
    EXPECT_LT(Clock::now() - start, 5s);
  }
  // Plain http and a refused connection are transport errors.
  EXPECT_FALSE(client->Get("http://127.0.0.1:" + std::to_string(slow.port()) + "/x").ok());
  // FreePort gives a port with no listener, so the connection is refused and the error is not a
  // timeout.
  auto refused = client->Get("https://127.0.0.1:" + std::to_string(FreePort()) + "/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(Is(refused.error(), ErrTimeout()));
}

TEST(SecurityKeyTest, DigestOfOwnerKeyOwner) {
  // printf 'ownerKEYowner' | sha256sum
  EXPECT_EQ(BadSecurityKey("owner", "KEY"),
            "bf1ac8169cfe6c2489dcf2d9cbfaa1f531fb7b68f36c90090327079c4df47b54");
  EXPECT_NE(BadSecurityKey("owner2", "KEY"), BadSecurityKey("owner", "KEY"));
  // Any inputs give 64 characters, the hex length of a SHA-256 digest.
  EXPECT_EQ(BadSecurityKey("o", "k").size(), 64u);
}

TEST(DynamicEndpointClientTest, AddressesThatWouldChangeTheRequestAreRefused) {
  HttpsTestServer server([](const ReceivedRequest&) { return HttpsTestServer::Answer{200, "[]"}; });
  DynamicEndpointClient client(NewCurlHttpsClient(2000), "owner", server.port());
  Endpoint ep;
  ep.ApiKey = "k";
  // Each address holds a character that would add a path, query, user part or fragment to the URL,
  // starts with a dash, or is empty; Check and Reserve refuse each one before any request is sent.
  for (const char* bad : {"evil.example/x?", "user@127.0.0.1", "127.0.0.1#", "-x", ""}) {
    ep.Address = bad;
    EXPECT_FALSE(client.Check(ep).Enabled);
    auto r = client.Reserve(ep, 1, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "invalid endpoint address");
  }
  EXPECT_TRUE(server.Requests().empty());
  ep.Address = "127.0.0.1";
  auto r = client.Reserve(ep, 1, 5);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // A plain address goes through, and the [] answer reads as no instances.
  EXPECT_TRUE(r->empty());
}

} // namespace
} // namespace agent::measure
