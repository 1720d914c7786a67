// The direct link provider and the monitor service with link scripts run for real.
#include "wifilink/wifi_link_monitor.hpp"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/distributor.hpp"
#include "support/test_support.hpp"
#include "wifilink/direct_wifi.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;

WifiLinkSettings linkSettings(const std::string& script, const std::string& mode = "direct") {
  WifiLinkSettings s;
  s.Mode = mode;
  s.Interface = "wlan7";
  s.LinkScript = script;
  s.TimeoutSec = 10;
  return s;
}

TEST(DirectWifiTest, ModeIsCheckedWithoutLetterCase) {
  EXPECT_TRUE(NewLinkProvider(linkSettings("x", "DiReCt"), DefaultProcessRunner()).ok());
  auto bad = NewLinkProvider(linkSettings("x", "proxy"), DefaultProcessRunner());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "unsupported wifi link mode proxy");
}

TEST(DirectWifiTest, ReadingFromScript) {
  test::TempDir dir;
  // The script gets the interface as its only argument.
  const std::string ok =
      dir.Write("ok.sh",
                "#!/bin/sh\n[ \"$#\" = 1 ] || exit 9\n"
                "cat '" AGENT_FAKES_DIR "/wifilink/checkbox_iw_dev_link_HE-40MHz.txt'\n"
                "echo \"\tchannel 36 (5180 MHz), width: 80 MHz ($1)\"\n",
                0755);
  const std::string failing = dir.Write("fail.sh", "#!/bin/sh\necho oops\nexit 3\n", 0755);

  auto provider = NewLinkProvider(linkSettings(ok), DefaultProcessRunner());
  ASSERT_TRUE(provider.ok());
  EXPECT_EQ((*provider)->GetName(), "direct");
  WifiLinkResult r = (*provider)->GetLink(Context::Background());
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(r.Mode, "direct");
  EXPECT_EQ(r.Message, "");
  EXPECT_LE(r.TsStart, r.TsEnd);
  EXPECT_EQ(r.Link.Ts, (r.TsStart + r.TsEnd) / 2);
  EXPECT_EQ(r.Link.Interface, "wlan7");
  EXPECT_EQ(r.Link.State, "ok");
  EXPECT_EQ(r.Link.Channel, 36);
  EXPECT_EQ(r.Link.Width, 80);

  auto bad = NewLinkProvider(linkSettings(failing), DefaultProcessRunner());
  ASSERT_TRUE(bad.ok());
  WifiLinkResult f = (*bad)->GetLink(Context::Background());
  EXPECT_FALSE(f.Success);
  EXPECT_EQ(f.Mode, "direct");
  EXPECT_EQ(f.Message, "link data unavailable: exit status 3");
  EXPECT_EQ(f.Link.State, "");
  EXPECT_EQ(f.Link.Interface, "");
  EXPECT_EQ(f.Link.Ts, 0);
}

// The service on an application state of its own, run on a thread until cancelled.
class MonitorRun {
public:
  explicit MonitorRun(const std::string& script, int64_t freqSec = 0) {
    state_.Mode = "prb";
    state_.Settings.WifiLink = linkSettings(script);
    state_.Settings.WifiLink.RefreshFreqSec = freqSec;
    state_.Distributors.Wifi = NewDistributor<WifiLinkResult>();
    sub_ = state_.Distributors.Wifi->AddSubscriber();
    auto svc = CreateWifiGenerator(state_);
    EXPECT_TRUE(svc.ok());
    if (!svc.ok()) return;
    svc_ = *svc;
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    wg_.Add(1);
    thread_ = std::thread([this, ctx = ctx] { svc_->Run(wg_, ctx); });
  }
  ~MonitorRun() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }
  Chan<WifiLinkResult>& Sub() { return sub_; }

private:
  AppState state_;
  Chan<WifiLinkResult> sub_;
  std::shared_ptr<AppService> svc_;
  CancelFunc cancel_;
  WaitGroup wg_;
  std::thread thread_;
};

TEST(WifiLinkMonitorTest, PublishesEveryReadingEachSecond) {
  test::TempDir dir;
  const std::string script =
      dir.Write("link.sh", "#!/bin/sh\necho run >> '" + dir.Join("runs") + "'\nexit 1\n", 0755);
  MonitorRun run(script, 0);
  WifiLinkResult r;
  // Failed readings are published too; a period of 0 means one second.
  ASSERT_EQ(run.Sub().RecvUntil(Context::Background(), Clock::now() + 20s, r), RecvStatus::Value);
  EXPECT_FALSE(r.Success);
  const auto first = Clock::now();
  ASSERT_EQ(run.Sub().RecvUntil(Context::Background(), Clock::now() + 20s, r), RecvStatus::Value);
  EXPECT_GE(Clock::now() - first, 800ms);
  run.Stop();
}

TEST(WifiLinkMonitorTest, CancelledReadingIsNotPublished) {
  test::TempDir dir;
  const std::string started = dir.Join("started");
  const std::string script =
      dir.Write("hang.sh", "#!/bin/sh\ntouch '" + started + "'\nexec sleep 30\n", 0755);
  MonitorRun run(script, 1);
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(started); }));
  const auto stopAt = Clock::now();
  run.Stop();
  EXPECT_LT(Clock::now() - stopAt, 10s); // the script was stopped, not waited for
  EXPECT_FALSE(run.Sub().TryRecv().has_value());
}

} // namespace
} // namespace agent
