#pragma once
// The Wi-Fi capture of one analysis run: listens to the link readings published on the Wi-Fi
// distributor for the whole run and, while switched on around an iteration's tests, collects
// them. Switching off hands the collected readings and the failed-reading count to the runner.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/chan.hpp"
#include "core/context.hpp"
#include "core/distributor.hpp"
#include "core/logger.hpp"
#include "model/measurements.hpp"

namespace agent::measure {

// What one capture hands over.
struct WifiCaptureResult {
  std::vector<WifiLinkData> Wld;
  int64_t Errors = 0; // failed readings since the previous hand-over
};

// Thread-safe. The task thread owns the readings; On and Off are the runner's synchronous
// hand-overs and never wait for a reading, so they cannot hold up a cancelled run.
class WifiCapture {
public:
  // Subscribes to the distributor (a null one only logs "unable to capture wifi link data") and
  // starts the task, which ends when ctx ends.
  WifiCapture(std::shared_ptr<Distributor<WifiLinkResult>> wifi, const Context& ctx);
  // Waits for the task, which needs ctx to have ended.
  ~WifiCapture();
  WifiCapture(const WifiCapture&) = delete;
  WifiCapture& operator=(const WifiCapture&) = delete;

  // Switches capturing on; the capture starts with the most recent successful reading.
  void On();
  // Switches capturing off and takes what was captured since On; nullopt when it was off.
  std::optional<WifiCaptureResult> Off();

  // Blocks until the task has ended (after ctx ended) and left the distributor.
  void Join();

  // Readings handled so far, successful or not.
  int64_t ReadingsSeen() const;

private:
  void run();
  void handle(const WifiLinkResult& r);
  bool set(bool on);

  Logger log_;
  std::shared_ptr<Distributor<WifiLinkResult>> wifi_;
  std::optional<Chan<WifiLinkResult>> sub_;
  Context ctx_;

  mutable std::mutex mtx_; // guards the capture state below
  int64_t seen_ = 0;
  bool on_ = false;
  std::vector<WifiLinkData> list_;
  int64_t errors_ = 0;
  std::optional<WifiLinkData> last_;

  std::thread task_;
};

} // namespace agent::measure
