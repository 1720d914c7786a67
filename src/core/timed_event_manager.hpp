#pragma once
// Periodic jobs of one owning service. Each job runs on a thread of its own while the manager is
// started, with a fixed pause between the end of one run and the start of the next, so runs of
// one job never overlap. Stop cancels the jobs' context and waits for every job thread to end.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/settings.hpp"

namespace agent {

// One periodic job.
struct OnTimedEventHandler {
  std::string Name; // the job's name in log entries
  Duration Timer{}; // the pause after each run; must be positive
  // The job. It receives the manager's timer context, which ends when the manager stops; a long
  // run should watch it. The job's own failures are its own concern; it must not throw.
  std::function<void(const Context&)> Handler;
  int64_t execCount = 0;   // runs so far across starts, counted by the manager in its own copy
  bool RunOnStart = false; // run once at Start, before the first pause
};

// Runs a service's periodic jobs. Thread-safe; Start and Stop exclude each other. Start and Stop
// must not be called from inside a job (Stop waits for the job threads).
class TimedEventManager {
public:
  virtual ~TimedEventManager() = default;

  // Adds a job. A Timer of zero or less fails with "invalid timed event duration"; an empty
  // Name or a missing Handler with "invalid timed event, missing name or handler". A job added
  // while started runs from the next Start on.
  virtual Error AddEventHandler(OnTimedEventHandler handler) = 0;
  // Starts one thread per job; does nothing when already started.
  virtual void Start() = 0;
  // Cancels the timer context and returns when every job thread has ended; a run in progress is
  // not interrupted other than through its context.
  virtual void Stop() = 0;
};

// A manager with no jobs whose entries carry "src": "TIMER" and "owner": owner. ignoreDebug
// leaves out the routine debug entries (start-up's two info entries are always written); the
// owner computes it from the "debugLog" settings as Override && !Timer. The destructor stops the
// manager when it is started.
std::unique_ptr<TimedEventManager> NewTimedEventHandler(const std::string& owner, bool ignoreDebug);
// The same, with the switch taken from the "debugLog" settings.
std::unique_ptr<TimedEventManager> NewTimedEventHandler(const std::string& owner,
                                                        const DebugLogSettings& debugLog);

} // namespace agent
