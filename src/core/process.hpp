#pragma once
// Running external programs without a shell: element 0 of the argument list is the program
// (looked up on PATH when it has no "/"), the rest are its arguments, unchanged. The child
// inherits the environment and the working directory. Every call blocks its caller until the
// child has ended and has been reaped.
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
  // drained. Errors: "no arguments provided", or the start error.
  virtual Error ExecWatchableCommand(const Context& ctx, const Chan<std::string>& lines,
                                     const std::vector<std::string>& args) = 0;

  // Runs the program to its end, collecting standard output and error apart. On success: stdout
  // if not empty, else stderr. On failure: "cancelled" (ErrCancelled) when ctx was cancelled,
  // else stderr if not empty, else stdout, with the run's error ("exit status N").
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
// are reaped rather than left as zombies). Called once at start.
void InitChildReaping();

} // namespace agent
