/*
 * Runs the system manager service. Run reads the iperf3 version once, turns Wi-Fi power saving off
 * in "prb" mode and starts the timed events. It then forwards each successful Wi-Fi link reading
 * to clients until the subscription ends. The timed events, added by AddTimers before Run, keep
 * the configured interfaces up through the system-control script and replace the cached system
 * state with the state-refresh script's output. Results are stored in fields under mu_ that
 * request threads read, and CreateSystemManager wires the routes through a holder that is filled
 * only once the manager is fully built.
 */
#include "system/system_manager.hpp"

#include <chrono>

#include "core/utils.hpp"
#include "model/measurements.hpp"
#include "system/system_manager_internal.hpp"

namespace agent {

namespace {
// Seconds allowed for "iperf3 -v"; a timeout is an error, so readIperfVersion answers "Unknown".
constexpr int kIperfVersionTimeoutSec = 5;
constexpr int kStateRefreshTimeoutSec = 5;
// Time budget per interface: a command over N interfaces gets N * 3 seconds, so two Wi-Fi
// interfaces give 6.
constexpr int kSecondsPerInterface = 3;

// Joins every argument except the first (the script path) with ", ". For {script, "netinit", "a",
// "b"} it gives "netinit, a, b", and a one-element vector gives the empty string.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 1; i < args.size(); i++)
    out += (i > 1 ? ", " : "") + args[i];
  return out;
}
} // namespace

// Debug logging for this manager is suppressed only when the debug-log override is on and its
// System flag is off.
SystemManager::SystemManager(const AppState& state, Logger log,
                             std::shared_ptr<NetConfigurator> netCfg, ProcessRunner& runner)
    : state_(state), log_(std::move(log)), netCfgMgr_(std::move(netCfg)), runner_(runner),
      ignoreDebug_(state.Settings.DebugLog.Override && !state.Settings.DebugLog.System),
      tmMgr_(NewTimedEventHandler("SYSMAN", state.Settings.DebugLog)) {}

// "iface_raise" is added only when settings list interfaces. Both events run at start and then
// every 10 and 3 seconds respectively.
Error SystemManager::AddTimers() {
  if (!state_.Settings.System.Network.Interfaces.empty()) {
    OnTimedEventHandler raise;
    raise.Name = "iface_raise";
    raise.Timer = std::chrono::seconds(10);
    raise.RunOnStart = true;
    raise.Handler = [this](const Context& ctx) { raiseNetworkInterfaces(ctx); };
    // A refused event returns at once, so "system_state" is not added after it.
    if (Error err = tmMgr_->AddEventHandler(std::move(raise))) return err;
  }
  OnTimedEventHandler refresh;
  refresh.Name = "system_state";
  refresh.Timer = std::chrono::seconds(3);
  refresh.RunOnStart = true;
  refresh.Handler = [this](const Context& ctx) { refreshSystemState(ctx); };
  return tmMgr_->AddEventHandler(std::move(refresh));
}

// Every exit path stops the timers and calls wg.Done exactly once.
Error SystemManager::Run(WaitGroup& wg, const Context& appCtx) {
  log_.Debug("starting");
  // The version is stored before the timers start, so the first refreshSystemState already copies
  // it into the state.
  std::string version = readIperfVersion(appCtx);
  {
    std::lock_guard lk(mu_);
    iperfVer_ = version;
  }
  if (state_.Mode == "prb") setWifiPowerSaveOff(appCtx);
  tmMgr_->Start();

  auto wifi = state_.Distributors.Wifi;
  // Without a distributor the timers are stopped right after starting, and the wrapped error is
  // returned.
  if (!wifi) {
    tmMgr_->Stop();
    log_.Debug("shutdown");
    wg.Done();
    return Error::Wrap("wifi link subscribe failed ", Error::New("no wifi distributor"));
  }
  Chan<WifiLinkResult> sub = wifi->AddSubscriber();
  WifiLinkResult r;
  for (;;) {
    // Recv waits for a value, a closed channel or the end of appCtx. Any status other than Value
    // or Closed ends the loop.
    RecvStatus st = sub.Recv(appCtx, r);
    if (st == RecvStatus::Closed) {
      appCtx.Wait(); // the distributor was reset: nothing more will come
      break;
    }
    if (st != RecvStatus::Value) break;
    // Failed readings are dropped, so wifiLink_ keeps the last successful link.
    if (!r.Success) continue;
    {
      std::lock_guard lk(mu_);
      wifiLink_ = r.Link;
    }
    // The message is queued outside the lock; a queueing failure is only logged and the loop goes
    // on.
    Error err =
        state_.Channels->QueueSocketMessage(NewGlobalSocketMessage("wlinkd", ToJson(r.Link)));
    if (err && !ignoreDebug_) log_.Debug("socket queue wifi link failed " + err.Text());
  }
  wifi->RemoveSubscriber(sub);
  tmMgr_->Stop();
  log_.Debug("shutdown");
  wg.Done();
  return Error();
}

// Returns the first line of the output. A failure, a timeout or an empty first line yields
// "Unknown", and cancellation is not logged as an error.
std::string SystemManager::readIperfVersion(const Context& ctx) {
  log_.Debug("get iperf version");
  CommandOutput out =
      runner_.ExecCancellableCommandWithTimeout(ctx, kIperfVersionTimeoutSec, {"iperf3", "-v"});
  if (out.err) {
    if (!Is(out.err, ErrCancelled()))
      log_.Error("failed to get iperf version", {{"error", out.err}});
    return "Unknown";
  }
  // When there is no newline, find returns npos, so substr keeps the whole output.
  std::string first = out.output.substr(0, out.output.find('\n'));
  if (first.empty()) {
    log_.Info("unexected iperf version output", {{"result", out.output}});
    return "Unknown";
  }
  log_.Info("iperf version check", {{"result", first}});
  return first;
}

// args is taken by value so that the script path can be put in front. The runner's error is logged
// and returned unchanged.
Error SystemManager::systemCommand(const Context& ctx, int timeoutSec,
                                   std::vector<std::string> args) {
  args.insert(args.begin(), state_.Settings.System.SystemControlScript);
  const std::string joined = joinArgs(args);
  if (!ignoreDebug_) log_.Debug("system command args", {{"args", joined}});
  CommandOutput out = runner_.ExecCancellableCommandWithTimeout(ctx, timeoutSec, args);
  if (out.err) log_.Error("system command failed", {{"error", out.err}, {"args", joined}});
  return out.err;
}

void SystemManager::setWifiPowerSaveOff(const Context& ctx) {
  std::vector<std::string> args = {"wpower"};
  for (const auto& i : state_.Settings.System.Network.Interfaces)
    if (i.IsWifi) args.push_back(i.Interface);
  // Entries after the leading "wpower" are the Wi-Fi interfaces; with none, the script is not run.
  const size_t count = args.size() - 1;
  log_.Debug("ensuring wifi interface power management off", {{"count", count}});
  if (count > 0)
    (void)systemCommand(ctx, static_cast<int>(count) * kSecondsPerInterface, std::move(args));
}

// Runs "netinit" with the names ordered lowest SelectPriority first. The limit is computed before
// "netinit" is inserted, so it counts only interfaces.
void SystemManager::raiseNetworkInterfaces(const Context& ctx) {
  std::vector<std::string> names = netCfgMgr_->GetInterfacesBySelectPriority();
  if (names.empty()) return;
  if (!ignoreDebug_) log_.Debug("ensuring interfaces are up", {{"count", names.size()}});
  const int limit = static_cast<int>(names.size()) * kSecondsPerInterface;
  names.insert(names.begin(), "netinit");
  (void)systemCommand(ctx, limit, std::move(names));
}

// A failed or unparsable run leaves the previous sysState_ in place. The iperf3 version is copied
// in under the lock, so the stored state always carries it.
void SystemManager::refreshSystemState(const Context& ctx) {
  if (!ignoreDebug_) log_.Debug("refreshing system state");
  CommandOutput out = runner_.ExecCancellableCommandWithTimeout(
      ctx, kStateRefreshTimeoutSec, {state_.Settings.System.StateRefreshScript});
  if (out.err) {
    if (!Is(out.err, ErrCancelled()))
      log_.Error("failed to refresh system state", {{"error", out.err}});
    return;
  }
  auto parsed = DecodeJson<SystemState>(out.output);
  if (!parsed) {
    log_.Error("failed to extract system state", {{"error", parsed.error()}});
    return;
  }
  std::lock_guard lk(mu_);
  parsed->IperfVersion = iperfVer_;
  sysState_ = std::move(*parsed);
}

Result<std::shared_ptr<AppService>> CreateSystemManager(const AppState& state,
                                                        ProcessRunner& runner) {
  Logger log = GetLogger("SYSMAN");
  // The web server adds the routes after every service has been created, so the manager exists
  // by then (unless creation failed and the agent does not start).
  auto holder = std::make_shared<std::shared_ptr<SystemManager>>();
  ApiRegistration reg;
  reg.Name = "system";
  reg.Func = [holder](web::RouterGroup& api, web::AuthHandler& auth) {
    if (*holder) (*holder)->RegisterRoutes(api, auth);
  };
  if (Error err = state.Channels->QueueApiRegistration(std::move(reg)))
    return Error::Wrap("unable to queue api registration ", err);

  auto netCfg = CreateNetConfigManager(state, runner);
  if (!netCfg) return Error::Wrap("unable to create network config manager ", netCfg.error());

  auto mgr = std::make_shared<SystemManager>(state, log, *netCfg, runner);
  if (Error err = mgr->AddTimers()) return err;
  *holder = mgr;
  return std::shared_ptr<AppService>(mgr);
}

// Uses the default process runner.
Result<std::shared_ptr<AppService>> CreateSystemManager(const AppState& state) {
  return CreateSystemManager(state, DefaultProcessRunner());
}

} // namespace agent
