#pragma once
// The test endpoint's iperf3 processes: listing them with "ps", starting them, signalling them
// and clearing the pid directory. Thread-safe: it holds no state that changes after creation.
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/logger.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "l4server/ep_instance.hpp"

namespace agent::l4server {

class L4Processes {
public:
  // processListFlags: the extra words of "ps", split at whitespace.
  L4Processes(ProcessRunner& runner, std::string pidDir, const std::string& processListFlags,
              Logger log);

  const std::string& PidDir() const { return pidDir_; }
  const std::vector<std::string>& ProcListArgs() const { return procListArgs_; }
  ProcessRunner& Runner() const { return runner_; }

  // Runs the process list (10 s limit) and reads the instances of this pid directory; the
  // run's error with an empty map on failure.
  Result<InstanceMap> GetProcessList(bool excludeDynamic, bool excludeStandard) const;

  // Sends SIGKILL when forced, else SIGTERM; the outcome is ignored.
  void TerminateL4Endpoint(const EpInstance& inst, bool force) const;
  // Lists every instance and terminates each.
  void TerminateAllL4Endpoints(bool force) const;

  // Ends every instance of this pid directory, found in the process list or through its pid
  // file: SIGTERM, then SIGKILL for those still running after grace. Returns when none is left
  // or after the kill.
  void StopAll(Duration grace) const;

  // Deletes every "*.pid" file in the pid directory.
  void RemovePidFiles() const;

  // Waits until the instance's process has ended, at most limit; true when it has.
  bool WaitEnded(const EpInstance& inst, Duration limit) const;

private:
  // Instances whose pid file names a running process that was started with that pid file.
  InstanceMap fromPidFiles() const;
  // The process still runs with the pid file of inst on its command line.
  bool running(const EpInstance& inst) const;

  ProcessRunner& runner_;
  std::string pidDir_;
  std::vector<std::string> procListArgs_;
  std::string processListFlags_;
  Logger log_;
};

} // namespace agent::l4server
