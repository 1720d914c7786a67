/*
 * Runs iperf3 client tests for one endpoint, UDP first and then TCP as the parameters ask, and
 * turns each exit status and JSON report into an L4Result. Run resolves the interface's address
 * once, builds each test from baseTest, gives it a reserved dynamic port where one is listed, and
 * hands it to doL4Test. A test on the endpoint's own port first waits in bufferL4Test until
 * IntervalBufferMs has passed since the previous such test on the same endpoint id. After it runs,
 * its end time goes into endpointBuffers_, the only state shared between concurrent runs, guarded
 * by bufMtx_.
 */
#include "measure/l4_runner.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "core/logger.hpp"
#include "core/net_utils.hpp"
#include "core/utils.hpp"
#include "measure/iperf3_tool.hpp"
#include "measure/measure_utils.hpp"

namespace agent::measure {
namespace {

using SysClock = std::chrono::system_clock;

// One test as doL4Test receives it.
struct L4Test {
  Iperf3ClientTest Tool;
  // Keys the interval buffer in endpointBuffers_.
  std::string EndpointId;
  // Set when a reserved instance's port is used; such a test neither waits for the buffer nor
  // records an end time.
  bool Dynamic = false;
};

class L4Run final : public L4Runner {
public:
  L4Run(const L4Settings& settings, ProcessRunner& runner)
      : log_(GetLogger("L4RUN")), defaults_(settings), runner_(runner) {
    // Corrects the copied settings only, so every later read of defaults_ sees values in range.
    setupDefaults();
  }

  L4ResultGroup Run(const Context& ctx, const L4ExecConfig& cfg) override {
    std::string bindIP;
    if (!cfg.Interface.empty()) {
      // When the address cannot be found, the tests still run, unbound, after a warning.
      BindingAddress b = GetBindingIP(cfg.Interface);
      if (b.err) {
        log_.Warn("failed to obtain source interface ip",
                  {{"interface", cfg.Interface}, {"error", b.err}});
      } else {
        bindIP = b.ip;
      }
    }
    const TestParameters& p = cfg.Parameters;
    L4ResultGroup group;
    if (p.UDP) {
      L4Test t = baseTest(cfg, bindIP);
      if (!cfg.DynamicEP.empty()) {
        // The first reserved instance always serves UDP.
        t.Tool.Port = cfg.DynamicEP.front().Port;
        t.Dynamic = true;
        log_.Debug("using smart EP port for UDP test", {{"interface", t.Tool.Port}});
      }
      t.Tool.UDP = true;
      t.Tool.Seconds = p.UDPDuration;
      t.Tool.RateMb = p.UDPBandwidthMB;
      group.UDP = doL4Test(ctx, t);
      // A cancellation during UDP drops its partial result and returns an all-zero group, so TCP
      // never starts.
      if (ctx.Done()) {
        log_.Info("Aborting UDP test - cancelled");
        return L4ResultGroup{};
      }
    }
    if (p.TCP) {
      L4Test t = baseTest(cfg, bindIP);
      // With UDP on, TCP takes the second instance, otherwise the first. Example: UDP and TCP with
      // one instance gives UDP DynamicEP[0] while TCP falls back to the endpoint's port and goes
      // through the buffer.
      const size_t idx = p.UDP ? 1 : 0;
      if (idx < cfg.DynamicEP.size()) {
        t.Tool.Port = cfg.DynamicEP[idx].Port;
        t.Dynamic = true;
        log_.Debug("using smart EP port for TCP test", {{"interface", t.Tool.Port}});
      }
      t.Tool.Seconds = p.TCPDuration;
      t.Tool.RateMb = p.TCPBandwidthMB;
      group.TCP = doL4Test(ctx, t);
      if (ctx.Done()) {
        log_.Info("Aborting TCP test - cancelled");
        // Only TCP is cleared here; the finished UDP result is kept.
        group.TCP = L4Result{};
      }
    }
    return group;
  }

private:
  void setupDefaults() {
    // Values outside 1 to 3000 ms fall back to 500.
    if (defaults_.IntervalBufferMs < 1 || defaults_.IntervalBufferMs > 3000) {
      log_.Warn("no valid IntervalBufferMs specified",
                {{"default", 500}, {"provided", defaults_.IntervalBufferMs}});
      defaults_.IntervalBufferMs = 500;
    }
    if (defaults_.ConnectTimeoutMs <= 0) {
      log_.Warn("no valid ConnectTimeoutMs specified",
                {{"default", 2000}, {"provided", defaults_.ConnectTimeoutMs}});
      defaults_.ConnectTimeoutMs = 2000;
    }
  }

  // Leaves UDP, Seconds and RateMb at their defaults for Run to fill in, and uses the endpoint's
  // own port.
  L4Test baseTest(const L4ExecConfig& cfg, const std::string& bindIP) const {
    L4Test t;
    t.Tool.Address = cfg.Endpoint.Address;
    t.Tool.BindIP = bindIP;
    t.Tool.Port = cfg.Endpoint.Port;
    t.Tool.DSCP = cfg.Parameters.L4DSCP;
    t.Tool.Receiver = cfg.Receiver;
    t.Tool.Ignore = cfg.IgnoreResult;
    t.Tool.ConnectTimeoutMs = defaults_.ConnectTimeoutMs;
    t.EndpointId = cfg.Endpoint.Id;
    return t;
  }

  L4Result doL4Test(const Context& ctx, const L4Test& t) {
    const auto args = Iperf3ClientArgs(t.Tool);
    log_.Debug("l4 test starting", {{"args", JoinArgs(args)}});
    // A cancelled buffer wait only logs, so this check is what stops the test.
    if (!t.Dynamic) bufferL4Test(ctx, t.EndpointId);
    if (ctx.Done()) return L4Result{};

    L4Result res;
    res.IP = t.Tool.Address;
    res.Port = t.Tool.Port;
    res.UDP = t.Tool.UDP;
    // Checked after the wait. A refused address returns without timestamps and records no end
    // time.
    if (Error bad = CheckTargetAddress(t.Tool.Address)) {
      res.Message = bad.Text();
      return res;
    }
    const auto start = UnixMilliSecondAndTime();
    CommandOutput out = runner_.ExecCancellableCommand(ctx, args);
    const auto end = UnixMilliSecondAndTime();
    // Recorded whatever the outcome, so the next test on this endpoint waits from the end of this
    // one even when it failed.
    if (!t.Dynamic) {
      std::lock_guard lk(bufMtx_);
      endpointBuffers_[t.EndpointId] = end.Time;
    }
    log_.Debug("l4 test completed", {{"sec", t.Tool.Seconds}, {"actual", end.Time - start.Time}});
    res.TsStart = start.UnixMilli;
    res.TsEnd = end.UnixMilli;

    // An ignored test counts as a success whatever the exit status or output.
    if (t.Tool.Ignore) {
      res.Success = true;
      return res;
    }
    // iperf3 can exit with status 0 and still report an error in its JSON (refused connection,
    // busy server, server ended mid-test): such a run failed as well.
    if (out.err || !Iperf3ReportError(out.output).empty()) {
      if (out.err) log_.Debug("exec failed, attempting to parse result", {{"error", out.err}});
      res.Message = Iperf3ErrorText(out.output, out.err, log_);
      return res;
    }
    // The requested rate goes to the parser along with the report.
    auto parsed = t.Tool.UDP ? ParseUdpReport(out.output, t.Tool.RateMb)
                             : ParseTcpReport(out.output, t.Tool.RateMb);
    if (!parsed) {
      res.Message = parsed.error().Text();
      return res;
    }
    res.Data = *parsed;
    res.Success = true;
    return res;
  }

  // Holds bufMtx_ for the whole wait, so buffer waits on all endpoints pass one at a time.
  void bufferL4Test(const Context& ctx, const std::string& endpointId) {
    std::lock_guard lk(bufMtx_);
    auto it = endpointBuffers_.find(endpointId);
    // The first test on an endpoint never waits.
    if (it == endpointBuffers_.end()) return;
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(SysClock::now() - it->second);
    const std::chrono::milliseconds buffer(defaults_.IntervalBufferMs);
    if (since >= buffer) return;
    // Example: a buffer of 500 ms with 120 ms since the last test gives a wait of 380 ms.
    const auto wait = buffer - since;
    // A true return, logged as cancelled, ends the wait early.
    if (ctx.WaitFor(wait)) {
      log_.Debug("interval buffer was required, cancelled");
      return;
    }
    log_.Debug("interval buffer was required, ok", {{"since", since.count()}, {"wait", wait}});
  }

  Logger log_;
  L4Settings defaults_; // read-only after construction
  ProcessRunner& runner_;
  std::mutex bufMtx_; // guards endpointBuffers_; held through buffer waits
  // End time of the last non-dynamic test per endpoint id. Entries are only overwritten, never
  // removed.
  std::map<std::string, SysClock::time_point> endpointBuffers_;
};

} // namespace

Result<std::shared_ptr<L4Runner>> CreateL4Runner(const AppState& state, ProcessRunner& runner) {
  // In this code the result is never an error.
  return std::shared_ptr<L4Runner>(std::make_shared<L4Run>(state.Settings.Analysis.L4, runner));
}

} // namespace agent::measure
