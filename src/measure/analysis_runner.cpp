/*
 * Runs analysis commands. Each Run starts a thread that does an optional connectivity check, then
 * repeats L3 latency and L4 throughput tests, optionally with a Wi-Fi capture and reserved dynamic
 * endpoints. Each result goes out on the channel that Run returns, and the channel is closed when
 * the thread ends. Finished threads are joined at the next Run or in the destructor. Progress
 * remarks reach the command's subscribers as "cmdm" socket messages.
 */
#include "measure/analysis_runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/utils.hpp"
#include "measure/wifi_aggregate.hpp"
#include "measure/wifi_capture.hpp"

namespace agent {

// Gives the JSON keys of the remark that sendSessionTestMessage queues.
const RecordDef<measure::SessionTestMessage>& RecordTraits<measure::SessionTestMessage>::Def() {
  using R = measure::SessionTestMessage;
  static const RecordDef<R> def{
      "SessionTestMessage", Fields<R>(Field<R>("CommandId", "commandId", &R::CommandId, kNotStored),
                                      Field<R>("Message", "message", &R::Message, kNotStored),
                                      Field<R>("Persist", "persist", &R::Persist, kNotStored),
                                      Field<R>("When", "when", &R::When, kNotStored))};
  return def;
}

namespace measure {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The largest reservation timeout setting that is accepted; larger settings fall back to 3000 ms.
constexpr int64_t kMaxClientTimeoutMs = 10000;
// The connectivity check is split into latency runs of at most this many seconds.
constexpr int64_t kConnectivitySlotSec = 3;

class ARunner final : public AnalysisRunner {
public:
  ARunner(const AppState& state, std::shared_ptr<L3Runner> l3r, std::shared_ptr<L4Runner> l4r,
          std::shared_ptr<HttpsClient> client, int dynamicPort)
      : log_(GetLogger("ARUN")), appState_(state), l3r_(std::move(l3r)), l4r_(std::move(l4r)),
        dyn_(std::move(client), state.RunId, dynamicPort) {}

  // The run threads use this object, so every thread must be joined before the members are
  // destroyed. Destruction therefore waits for commands that are still running.
  ~ARunner() override {
    std::lock_guard lk(runsMtx_);
    for (auto& r : runs_)
      r.thread.join();
  }

  Chan<SessionTestData> Run(const AnalysisCommand& cmd, const AnalysisConfig& cfg) override {
    // With capacity 1, at most one result is buffered; a run thread waits in Send until the
    // consumer takes the previous one.
    Chan<SessionTestData> out(1);
    log_.Debug("starting", {{"id", cmd.Id}});
    std::lock_guard lk(runsMtx_);
    // Runs that have ended are joined here, so the list only holds live ones and the newest.
    runs_.remove_if([](RunThread& r) {
      if (!r.done->load()) return false;
      r.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread copies cmd, cfg, out and done. done is shared with the list entry so that
    // remove_if can see the thread finish without blocking on it.
    runs_.push_back(RunThread{std::thread([this, cmd, cfg, out, done] {
                                internalRun(cmd, cfg, out);
                                done->store(true);
                              }),
                              done});
    return out;
  }

private:
  struct RunThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void internalRun(const AnalysisCommand& cmd, const AnalysisConfig& cfg,
                   const Chan<SessionTestData>& out) {
    // A failed or cancelled connectivity check skips every iteration, but the channel is still
    // closed below so the reader sees the end.
    if (Error err = doConnectivityCheck(cmd, cfg)) {
      log_.Info("aborting due to connectivity failure", {{"id", cmd.Id}});
    } else {
      iterate(cmd, cfg, out);
    }
    log_.Debug("finished", {{"id", cmd.Id}});
    out.Close();
  }

  void iterate(const AnalysisCommand& cmd, const AnalysisConfig& cfg,
               const Chan<SessionTestData>& out) {
    bool dynEnabled = false;
    std::string dynMessage;
    // A failed dynamic check only tells the subscribers; the tests still run against the plain
    // endpoint.
    if (cfg.UseDynamicEndpoint) {
      const L4DynamicEndpointConfig check = dyn_.Check(cfg.Endpoint);
      dynEnabled = check.Enabled;
      dynMessage = check.Reason;
      if (!check.Enabled)
        sendSessionTestMessage(cmd, fmt::format("Dynamic EP check failed - {}", check.Reason),
                               false);
    }

    // taskCtx derives from the command's context and is cancelled after the loop, ending the
    // capture together with the tests.
    auto [taskCtx, cancelTasks] = WithCancel(cmd.Ctx);
    std::optional<WifiCapture> capture;
    // One capture lasts across all iterations and is switched on and off around each one.
    if (cfg.AddWifi) capture.emplace(appState_.Distributors.Wifi, taskCtx);
    const auto runStart = Clock::now();

    L3ExecConfig l3cfg{cfg.Parameters, cfg.Interface, cfg.Endpoint, cfg.IgnoreResult};
    L4ExecConfig l4cfg;
    // The L3 part of l4cfg is copied through its base class; Receiver is set afterwards.
    static_cast<L3ExecConfig&>(l4cfg) = l3cfg;
    l4cfg.Receiver = cfg.L4Mode == kL4ModeReceive;

    const TestParameters& p = cfg.Parameters;
    int64_t reserveCount = 0, reserveSec = 0;
    if (dynEnabled) {
      // For example, UDP for 10 s, TCP for 20 s and sequential latency for 5 s reserve 2 instances
      // for 35 s. Parallel latency adds no time, because it runs alongside L4.
      reserveCount = (p.UDP ? 1 : 0) + (p.TCP ? 1 : 0);
      reserveSec = (p.UDP ? p.UDPDuration : 0) + (p.TCP ? p.TCPDuration : 0) +
                   (p.Latency && p.LatencySequential ? p.LatencyDuration : 0);
    }

    for (int64_t count = 1;; count++) {
      // Cleared on every iteration, so a failed reservation falls back to the default endpoint
      // instead of reusing the previous iteration's instances.
      l4cfg.DynamicEP.clear();
      std::string iterMessage = dynMessage;
      if (reserveCount > 0) {
        auto instances = dyn_.Reserve(cfg.Endpoint, reserveCount, reserveSec);
        if (!instances) {
          log_.Error("failed to reserve dynamic endpoints, using default",
                     {{"error", instances.error()}});
          sendSessionTestMessage(
              cmd, fmt::format("Dynamic EP reservation failure: {}", instances.error().Text()),
              false);
          iterMessage = "Failed to reserve dynamic endpoints";
        } else {
          l4cfg.DynamicEP = std::move(*instances);
        }
      }
      const bool dynamicUsed = !l4cfg.DynamicEP.empty();

      NetAnalysisResult res;
      log_.Debug("setting up test", {{"id", cmd.Id}, {"sequential", p.LatencySequential}});
      res.Started = UnixMilliSecondAndTime().UnixMilli;
      const auto iterStart = Clock::now();
      if (capture) capture->On();
      L4ResultGroup l4;
      // In sequential mode, L3 runs before L4. Otherwise L3 runs on its own thread while L4 runs
      // here, and the join comes before res is read.
      if (p.LatencySequential) {
        res.L3Result = l3r_->Run(taskCtx, l3cfg);
        l4 = l4r_->Run(taskCtx, l4cfg);
      } else {
        std::thread latency([&] { res.L3Result = l3r_->Run(taskCtx, l3cfg); });
        l4 = l4r_->Run(taskCtx, l4cfg);
        latency.join();
      }
      res.L4TcpResult = l4.TCP;
      res.L4UdpResult = l4.UDP;
      res.Finished = UnixMilliSecondAndTime().UnixMilli;
      if (capture) {
        if (auto captured = capture->Off()) {
          res.WifiLinkData = std::move(captured->Wld);
          res.WifiErrorCount = captured->Errors;
        }
      }

      // With IgnoreResult set, the tests still run but nothing is sent and no Wi-Fi aggregate is
      // computed.
      if (cfg.IgnoreResult) {
        log_.Debug("ignore result flag set");
      } else {
        res.WifiResult =
            CalculateWifiAggregate(res.WifiLinkData.value_or(std::vector<WifiLinkData>{}));
        SessionTestData data;
        data.Iface = cfg.Interface;
        data.Receiver = l4cfg.Receiver;
        data.Moving = cfg.Moving;
        data.DynamicEP = dynamicUsed;
        data.DynamicEPMsg = iterMessage;
        data.Result = std::move(res);
        data.Parameters = p;
        // Waits for the consumer to take the previous result; only cancellation gives up.
        if (!out.Send(cmd.Ctx, std::move(data)))
          log_.Warn("unable to send analysis results", {{"id", cmd.Id}});
      }
      log_.Debug("execution instance completed",
                 {{"id", cmd.Id}, {"count", count}, {"limitType", cmd.LimitType}});

      // Cancellation is checked after the send, so the finished iteration's result is delivered
      // first.
      if (cmd.Ctx.Done()) {
        log_.Debug("quitting due to cancellation", {{"id", cmd.Id}});
        break;
      }
      // With LimitValue 3, the loop stops after the third iteration; a value of 0 or less still
      // allows one iteration. A LimitType other than "count" or "time" ends only through
      // cancellation.
      if (cmd.LimitType == "count" && count >= cmd.LimitValue) {
        log_.Debug("quitting due to exec limit (count)", {{"val", cmd.LimitValue}, {"id", cmd.Id}});
        break;
      }
      // Time counts in whole seconds from runStart and is checked only between iterations, so an
      // iteration that has started always runs to its end.
      if (cmd.LimitType == "time" &&
          duration_cast<seconds>(Clock::now() - runStart).count() >= cmd.LimitValue) {
        log_.Debug("quitting due to exec limit (time)", {{"val", cmd.LimitValue}, {"id", cmd.Id}});
        break;
      }

      // Enforces a minimum time from one iteration's start to the next: 100 ms with dynamic
      // endpoints, otherwise 500 ms. An iteration of 320 ms without dynamic endpoints waits 180
      // ms; WaitFor returning true ends the run.
      const auto gap = dynamicUsed ? milliseconds(100) : milliseconds(500);
      const auto elapsed = Clock::now() - iterStart;
      if (elapsed < gap) {
        const auto wait = gap - elapsed;
        log_.Info("insufficient gap between test restart, waiting", {{"wait", wait}});
        if (cmd.Ctx.WaitFor(wait)) {
          log_.Debug("quitting due to cancellation", {{"id", cmd.Id}});
          break;
        }
      }
    }

    // The tasks are cancelled first, then the capture is destroyed, then the reservation is
    // released. The release is attempted whenever reservations were wanted, even if the last one
    // failed, and its result is ignored.
    cancelTasks();
    capture.reset(); // waits for the capture task to leave the distributor
    if (reserveCount > 0) (void)dyn_.Release(cfg.Endpoint);
  }

  Error doConnectivityCheck(const AnalysisCommand& cmd, const AnalysisConfig& cfg) {
    // A setting of 0 or less turns the check off.
    if (cfg.ConfirmConnectivitySec <= 0) return Error();
    int64_t left = cfg.ConfirmConnectivitySec;
    int64_t slots = 0;
    // A setting of 7 s gives slots of 3, 3 and 1 s; the check stops at the first slot that
    // received any reply.
    while (left > 0) {
      L3ExecConfig slot;
      slot.Parameters.Latency = true;
      slot.Parameters.LatencyDuration = std::min(left, kConnectivitySlotSec);
      slot.Interface = cfg.Interface;
      slot.Endpoint = cfg.Endpoint;
      left -= slot.Parameters.LatencyDuration;
      slots++;
      const L3Result r = l3r_->Run(cmd.Ctx, slot);
      // On cancellation, the context's error is returned without a failure remark.
      if (cmd.Ctx.Done()) {
        log_.Debug("connectivity check cancelled", {{"id", cmd.Id}});
        return cmd.Ctx.Err();
      }
      if (r.Success && r.Data.Rec > 0) {
        log_.Debug("connectivity check success",
                   {{"sent", r.Data.Sent}, {"rec", r.Data.Rec}, {"id", cmd.Id}});
        sendSessionTestMessage(cmd, "Connectivity ok", false);
        return Error();
      }
    }
    // Only the failure remark is marked to persist.
    sendSessionTestMessage(cmd, "Connectivity check failed", true);
    log_.Info("Connectivity check failed",
              {{"tests", slots}, {"totalTime", cfg.ConfirmConnectivitySec}});
    return Error::New("connectivity check failed");
  }

  // Queues a "cmdm" remark for every subscriber of the command. Queueing never blocks, so the
  // remark is sent from the run thread itself.
  void sendSessionTestMessage(const AnalysisCommand& cmd, const std::string& message,
                              bool persist) {
    // With no channels or no subscriber function, nothing is sent.
    if (!appState_.Channels || !cmd.Subscribers) return;
    const auto now = UnixMilliSecondAndTime().UnixMilli;
    // All subscribers share one payload and one timestamp.
    const Json payload = ToJson(SessionTestMessage{cmd.Id, message, persist, now});
    for (const auto& client : cmd.Subscribers()) {
      SocketMessage msg{client, SocketMessageData{"cmdm", payload, now}};
      if (Error err = appState_.Channels->QueueSocketMessage(std::move(msg)))
        log_.Warn("unable to send command message socket message", {{"error", err}});
    }
  }

  Logger log_;
  AppState appState_;
  std::shared_ptr<L3Runner> l3r_;
  std::shared_ptr<L4Runner> l4r_;
  DynamicEndpointClient dyn_;

  std::mutex runsMtx_; // guards runs_
  std::list<RunThread> runs_;
};

} // namespace

Result<std::shared_ptr<AnalysisRunner>> CreateAnalysisRunner(const AppState& state,
                                                             AnalysisRunnerOptions opts) {
  Logger log = GetLogger("ARUN");
  // The default process runner is used when the options give none.
  ProcessRunner& processes = opts.Processes ? *opts.Processes : DefaultProcessRunner();
  const int64_t setting = state.Settings.Analysis.L4.ReserveTimeoutMs;
  // A setting outside 1000 to 10000 ms falls back to 3000: 500 gives 3000, 5000 stays 5000, and
  // 20000 gives 3000.
  const int64_t timeoutMs = setting >= 1000 && setting <= kMaxClientTimeoutMs ? setting : 3000;
  log.Debug("setting http client timeout (ms)",
            {{"value", timeoutMs}, {"setting", setting}, {"max", kMaxClientTimeoutMs}});
  auto l3 = CreateL3Runner(state, processes);
  if (!l3) return l3.error();
  auto l4 = CreateL4Runner(state, processes);
  if (!l4) return l4.error();
  // A client passed in the options is used as it is; the timeout applies only to the curl client
  // built here.
  auto client = opts.Client ? opts.Client : NewCurlHttpsClient(timeoutMs);
  return std::shared_ptr<AnalysisRunner>(
      std::make_shared<ARunner>(state, *l3, *l4, std::move(client), opts.DynamicPort));
}

} // namespace measure
} // namespace agent
