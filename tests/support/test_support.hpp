#pragma once
// Helpers shared by the tests: temporary directories, running programs with captured output,
// and waiting on conditions with generous limits instead of fixed sleeps.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace agent::test {

using namespace std::chrono_literals;

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory (making parents) and returns its full path.
  std::string Write(const std::string& rel, const std::string& content, int mode = 0644) const;
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// Polls cond every 10 ms until it holds or the limit passes; returns the last result.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

struct RunResult {
  int exitCode = -1; // exit status, or -1 when ended by a signal
  int signal = 0;    // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// A program started in its own process group with standard output and error captured in files.
// The destructor kills the whole group and reaps it.
class Process {
public:
  explicit Process(std::vector<std::string> args, std::vector<std::string> extraEnv = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;
  // Waits until the standard output (or error) contains text.
  bool WaitForOut(const std::string& text, std::chrono::milliseconds limit = 20000ms) const;
  bool WaitForErr(const std::string& text, std::chrono::milliseconds limit = 20000ms) const;
  void Signal(int sig) const;
  // Waits for the process to end; false when it is still running after the limit.
  bool Wait(std::chrono::milliseconds limit = 20000ms);
  bool Running();
  const RunResult& Result() const { return result_; }

private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  RunResult result_;
};

// Runs a program to its end (killing it after the limit) and returns what it printed.
RunResult Run(std::vector<std::string> args, std::chrono::milliseconds limit = 60000ms,
              std::vector<std::string> extraEnv = {});

} // namespace agent::test
