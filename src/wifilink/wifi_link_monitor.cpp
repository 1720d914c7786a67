#include "wifilink/wifi_link_monitor.hpp"

#include <chrono>

#include "core/logger.hpp"
#include "core/timed_event_manager.hpp"
#include "wifilink/direct_wifi.hpp"

namespace agent {
namespace {

// Reads the link on the "wlink_gen" timer thread, one reading at a time, and hands each result
// to the distributor. Shares no mutable data with other threads.
class WifiLinkMonitor final : public AppService {
public:
  WifiLinkMonitor(const AppState& state, Logger log, std::shared_ptr<LinkProvider> provider)
      : state_(state), log_(std::move(log)), provider_(std::move(provider)),
        ignoreDebug_(state.Settings.DebugLog.Override && !state.Settings.DebugLog.WifiLink),
        tmMgr_(NewTimedEventHandler("WLINK", state.Settings.DebugLog)) {}

  Error AddTimer() {
    int64_t sec = state_.Settings.WifiLink.RefreshFreqSec;
    if (sec <= 0) sec = 1;
    OnTimedEventHandler h;
    h.Name = "wlink_gen";
    h.Timer = std::chrono::seconds(sec);
    h.Handler = [this](const Context& ctx) { generate(ctx); };
    return tmMgr_->AddEventHandler(std::move(h));
  }

  Error Run(WaitGroup& wg, const Context& appCtx) override {
    tmMgr_->Start();
    appCtx.Wait();
    // Stopping cancels the tick's context, so a running script ends and its reading is dropped.
    tmMgr_->Stop();
    wg.Done();
    return Error();
  }

private:
  void generate(const Context& ctx) {
    if (!ignoreDebug_) log_.Debug("Generating wifi link");
    WifiLinkResult r = provider_->GetLink(ctx);
    if (ctx.Done()) {
      if (!ignoreDebug_) log_.Debug("Skipping publish due to context stopped");
      return;
    }
    if (state_.Distributors.Wifi) state_.Distributors.Wifi->Distribute(r);
  }

  AppState state_;
  Logger log_;
  std::shared_ptr<LinkProvider> provider_;
  bool ignoreDebug_;
  std::unique_ptr<TimedEventManager> tmMgr_;
};

} // namespace

Result<std::shared_ptr<AppService>> CreateWifiGenerator(const AppState& state,
                                                        ProcessRunner& runner) {
  Logger log = GetLogger("WLINK");
  auto provider = NewLinkProvider(state.Settings.WifiLink, runner);
  if (!provider) return provider.error();
  auto svc = std::make_shared<WifiLinkMonitor>(state, log, *provider);
  if (Error err = svc->AddTimer()) return err;
  return std::shared_ptr<AppService>(svc);
}

Result<std::shared_ptr<AppService>> CreateWifiGenerator(const AppState& state) {
  return CreateWifiGenerator(state, DefaultProcessRunner());
}

} // namespace agent
