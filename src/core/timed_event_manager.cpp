#include "core/timed_event_manager.hpp"

#include <initializer_list>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/logger.hpp"

namespace agent {
namespace {

const Error& errInvalidDuration() {
  static const Error e = Error::New("invalid timed event duration");
  return e;
}

const Error& errMissingNameOrHandler() {
  static const Error e = Error::New("invalid timed event, missing name or handler");
  return e;
}

// The manager: one thread per job while started, all sharing one timer context that is made new
// at every Start and cancelled by Stop.
class TimedEventMgr final : public TimedEventManager {
public:
  TimedEventMgr(Logger logger, bool ignoreDebug)
      : logger_(std::move(logger)), ignoreDebug_(ignoreDebug) {}

  ~TimedEventMgr() override {
    bool started;
    {
      std::lock_guard lk(startMutex_);
      started = isStarted_;
    }
    if (started) Stop();
  }

  TimedEventMgr(const TimedEventMgr&) = delete;
  TimedEventMgr& operator=(const TimedEventMgr&) = delete;

  Error AddEventHandler(OnTimedEventHandler handler) override {
    // A pause of zero or less would make the job spin without a break.
    if (handler.Timer <= Duration::zero()) return errInvalidDuration();
    if (handler.Name.empty() || !handler.Handler) return errMissingNameOrHandler();
    std::lock_guard lk(handlersMutex_);
    onTimers_.push_back(std::make_unique<OnTimedEventHandler>(std::move(handler)));
    return Error();
  }

  void Start() override {
    std::lock_guard lk(startMutex_);
    if (isStarted_) return;
    isStarted_ = true;

    std::vector<OnTimedEventHandler*> jobs;
    {
      std::lock_guard hl(handlersMutex_);
      for (const auto& job : onTimers_)
        jobs.push_back(job.get());
    }
    logger_.Info("starting timed events", {{"count", jobs.size()}});

    std::tie(timerCtx_, timerCancel_) = WithCancel(Context::Background());
    for (OnTimedEventHandler* job : jobs) {
      logger_.Info("starting timed event", {{"event", job->Name}});
      timerThreads_.emplace_back([this, job, ctx = timerCtx_] { runJob(*job, ctx); });
    }
  }

  void Stop() override {
    std::lock_guard lk(startMutex_);
    size_t count;
    {
      std::lock_guard hl(handlersMutex_);
      count = onTimers_.size();
    }
    debug("Stopping timed events", {{"count", count}});
    if (timerCancel_) timerCancel_();
    for (auto& t : timerThreads_)
      t.join();
    timerThreads_.clear();
    isStarted_ = false;
  }

private:
  void debug(std::string_view msg, std::initializer_list<LogField> fields) const {
    if (!ignoreDebug_) logger_.Debug(msg, fields);
  }

  // The job thread: an optional run at once, then pause and run until the context ends. Only this
  // thread touches job while it runs; Stop joins it before the next Start makes another one.
  void runJob(OnTimedEventHandler& job, const Context& ctx) {
    const auto started = Clock::now();
    int64_t sequenceCount = 0;
    auto runOnce = [&] {
      job.execCount++;
      sequenceCount++;
      const auto t0 = Clock::now();
      job.Handler(ctx);
      return Clock::now() - t0;
    };

    if (job.RunOnStart) {
      debug("running on start", {{"event", job.Name}});
      const auto took = runOnce();
      debug("initial execution completed", {{"event", job.Name}, {"duration", took}});
    }
    // The pause begins after each run has returned, so runs never overlap; cancelling the
    // context ends the pause at once.
    while (!ctx.WaitFor(job.Timer)) {
      debug("event triggered", {{"event", job.Name}});
      const auto took = runOnce();
      debug("event completed", {{"event", job.Name}, {"duration", took}});
    }
    debug("Resetting sequence count", {{"event", job.Name},
                                       {"sequenceCount", sequenceCount},
                                       {"totalCount", job.execCount},
                                       {"duration", Clock::now() - started}});
  }

  std::mutex handlersMutex_;
  std::vector<std::unique_ptr<OnTimedEventHandler>> onTimers_; // guarded by handlersMutex_

  std::mutex startMutex_;                 // guards start and stop and the members below
  Context timerCtx_;                      // made new at every Start
  CancelFunc timerCancel_;                // cancels timerCtx_
  std::vector<std::thread> timerThreads_; // the running job threads
  bool isStarted_ = false;

  const Logger logger_;
  const bool ignoreDebug_;
};

} // namespace

std::unique_ptr<TimedEventManager> NewTimedEventHandler(const std::string& owner,
                                                        bool ignoreDebug) {
  return std::make_unique<TimedEventMgr>(GetLogger("TIMER").With({{"owner", owner}}), ignoreDebug);
}

std::unique_ptr<TimedEventManager> NewTimedEventHandler(const std::string& owner,
                                                        const DebugLogSettings& debugLog) {
  return NewTimedEventHandler(owner, debugLog.Override && !debugLog.Timer);
}

} // namespace agent
