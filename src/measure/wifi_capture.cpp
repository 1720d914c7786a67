/*
 * Runs a thread that receives the distributor's link readings until ctx ends, then leaves the
 * distributor. Under mtx_, each reading updates the seen count, the failure count and the last
 * good reading, and is collected while capturing is on. On seeds the list with the last good
 * reading; Off hands the list and error count over and resets them.
 */
#include "measure/wifi_capture.hpp"

namespace agent::measure {

WifiCapture::WifiCapture(std::shared_ptr<Distributor<WifiLinkResult>> wifi, const Context& ctx)
    : log_(GetLogger("ARUN")), wifi_(std::move(wifi)), ctx_(ctx) {
  if (wifi_) {
    sub_ = wifi_->AddSubscriber();
  } else {
    log_.Error("unable to capture wifi link data", {{"error", "no wifi distributor"}});
  }
  // Started only after the subscription exists, since run reads sub_ at once.
  task_ = std::thread([this] { run(); });
}

WifiCapture::~WifiCapture() { Join(); }

void WifiCapture::Join() {
  if (task_.joinable()) task_.join();
}

void WifiCapture::run() {
  WifiLinkResult r;
  // With no distributor, sub_ stays empty and the thread only waits for ctx.
  while (sub_) {
    const RecvStatus st = sub_->Recv(ctx_, r);
    if (st == RecvStatus::Value) {
      handle(r);
      continue;
    }
    break;
  }
  // A reset distributor ends the readings, not the capture: it lasts as long as the run.
  ctx_.Wait();
  {
    std::lock_guard lk(mtx_);
    log_.Debug("finished wifi capture", {{"length", list_.size()}});
  }
  if (sub_) wifi_->RemoveSubscriber(*sub_);
}

int64_t WifiCapture::ReadingsSeen() const {
  std::lock_guard lk(mtx_);
  return seen_;
}

void WifiCapture::handle(const WifiLinkResult& r) {
  std::lock_guard lk(mtx_);
  seen_++;
  if (r.Success) {
    // Kept while capturing is off, so that On can start from it.
    last_ = r.Link;
    if (on_) list_.push_back(r.Link);
    return;
  }
  log_.Warn("ignoring wifi link result", {{"message", r.Message}});
  errors_++;
  // After a failed reading, a following On starts with an empty list.
  last_.reset();
}

// Callers hold mtx_. The false return keeps a repeated On from adding a duplicate seed and a
// repeated Off from handing over twice.
bool WifiCapture::set(bool on) {
  if (on == on_) return false;
  on_ = on;
  log_.Debug("setting wifi capture", {{"on", on}});
  return true;
}

void WifiCapture::On() {
  std::lock_guard lk(mtx_);
  if (set(true) && last_) list_.push_back(*last_);
}

std::optional<WifiCaptureResult> WifiCapture::Off() {
  std::lock_guard lk(mtx_);
  if (!set(false)) return std::nullopt;
  log_.Debug("reporting wifi capture", {{"length", list_.size()}});
  // Errors reset with each hand-over, so each count covers one capture.
  WifiCaptureResult out{std::move(list_), errors_};
  list_.clear();
  errors_ = 0;
  return out;
}

} // namespace agent::measure
