#pragma once
// Running external programs without a shell: element 0 of the argument list is the program
// (looked up on PATH when it has no "/"), the rest are its arguments, unchanged. The child
// inherits the environment and the working directory. Standard input is /dev/null and no other
// descriptor of the agent is inherited. A child is killed when the agent dies, however it dies
// (parent-death signal). Every call blocks its caller until the child has ended and has been
// reaped. Start errors read like "exec: \"prog\": executable file not found in $PATH"
// or "fork/exec /path: no such file or directory"; a failed run reads "exit status N" or
// "signal: killed". After a cancellation or time-out, once the child has ended the call returns
// without waiting for descendants that still hold its output open.
#include <string>
#include <vector>

#include "core/chan.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/result.hpp"

namespace agent {

// The chosen output of a collecting run and its error.
struct CommandOutput {
  std::string output;
  Error err;
};

// The seam through which services run programs; tests hand services a fake.
class ProcessRunner {
public:
  virtual ~ProcessRunner() = default;

  // Runs the program and offers each standard-output line (without its line end) to lines
  // without waiting: a full queue drops the line. On cancellation of ctx: SIGINT, then SIGKILL
  // when the program still runs after 6 checks 500 ms apart. The queue is neither closed nor
  // drained. Errors: "no arguments provided", or the start error. Every form runs the program
  // in a process group of its own, and a cancelled run ends with the whole group killed, so no
  // child of a script outlives it.
  virtual Error ExecWatchableCommand(const Context& ctx, const Chan<std::string>& lines,
                                     const std::vector<std::string>& args) = 0;

  // Runs the program to its end, collecting standard output and error apart. On success: stdout
  // if not empty, else stderr. On failure: "cancelled" (ErrCancelled) when ctx was cancelled,
  // else stderr if not empty, else stdout, with the run's error ("exit status N"). An empty
  // argument list fails with "no arguments provided" before anything runs.
  virtual CommandOutput ExecCancellableCommand(const Context& ctx,
                                               const std::vector<std::string>& args) = 0;

  // As above, with a time limit (0 or less: 60 s) and the child leading its own process group,
  // which is killed whole on time-out or cancellation. On success: stderr if not empty, else
  // stdout. Errors: ErrCancelled, ErrTimeout, or the run's error.
  virtual CommandOutput ExecCancellableCommandWithTimeout(const Context& ctx, int timeoutSec,
                                                          const std::vector<std::string>& args) = 0;
};

// The real runner.
ProcessRunner& DefaultProcessRunner();

// Free forms over the real runner.
Error ExecWatchableCommand(const Context& ctx, const Chan<std::string>& lines,
                           const std::vector<std::string>& args);
CommandOutput ExecCancellableCommand(const Context& ctx, const std::vector<std::string>& args);
CommandOutput ExecCancellableCommandWithTimeout(const Context& ctx, int timeoutSec,
                                                const std::vector<std::string>& args);

// Reads a pid file, retrying every 100 ms while it does not exist (retries + 1 attempts).
// NUL bytes at both ends are stripped. Errors: "unable to read pid file",
// "unable to extract pid from <content>", or the reading error.
Result<int> ReadPidFile(const std::string& path, int retries);

// Makes the agent the reaper of orphaned descendants (so that grandchildren of killed scripts
// are reaped rather than left as zombies): a background thread, woken by SIGCHLD, reaps every
// ended child that no runner call is waiting for. While it runs, every child of the agent must be
// started through this runner, or its exit status may be taken. Called once at start; a second
// call does nothing.
void InitChildReaping();

// Starts a small guard process that kills the process groups of the children still running when
// the agent ends in any way, SIGKILL included, so that nothing a script started outlives a
// crashed agent. (The children themselves always die with the agent.) Called once at start; a
// second call does nothing.
void GuardChildGroups();

// Stops the reaping thread started by InitChildReaping, restores the previous SIGCHLD handling
// and gives up the reaper role. Safe to call when reaping is not running.
void StopChildReaping();

} // namespace agent
