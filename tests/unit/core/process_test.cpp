/*
 * Checks the command runners: the two collecting forms, the line-streaming ExecWatchableCommand,
 * the child reaper and ReadPidFile. Scripts under AGENT_FAKES_DIR/process act as programs; some
 * write a pid file, which the test polls with ReadPidFile to learn a grandchild's pid.
 * ProcessReapingTest turns reaping on in SetUp and in TearDown waits until this process has no
 * children before turning it off, so any orphan a run leaves must be collected. The helpers check
 * process state through kill, /proc stat and waitid.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::WaitUntil;

std::string fake(const std::string& name) {
  return std::string(AGENT_FAKES_DIR) + "/process/" + name;
}

enum class Form { Cancellable, WithTimeout };

const char* formName(Form f) { return f == Form::Cancellable ? "cancellable" : "with time-out"; }

// The time-limited form gets 20 seconds unless the caller gives another limit.
CommandOutput runForm(Form f, const Context& ctx, const std::vector<std::string>& args,
                      int timeoutSec = 20) {
  return f == Form::Cancellable ? ExecCancellableCommand(ctx, args)
                                : ExecCancellableCommandWithTimeout(ctx, timeoutSec, args);
}

// Waits until the file holds a pid and returns it.
pid_t waitForPid(const std::string& path) {
  // pid stays -1 if the file never gets valid content while WaitUntil polls.
  pid_t pid = -1;
  WaitUntil([&] {
    auto r = ReadPidFile(path, 0);
    if (r) pid = *r;
    return r.ok();
  });
  return pid;
}

// Signal 0 sends nothing and only checks existence; ESRCH means the process is gone, while a
// zombie still exists.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// True while the process exists and has not ended (a zombie has ended).
bool processRunning(pid_t pid) {
  std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name sits in parentheses and may contain ')' itself, so the last ')' is used; the
  // state letter follows it after one space, as 'S' in "123 (sh) S ...". A missing file reads as
  // empty and gives false.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

// True when this process has no children at all, ended or running.
bool noChildren() {
  siginfo_t si{};
  // WNOHANG returns at once and WNOWAIT leaves any ended child waitable; ECHILD comes only when
  // there are no children at all.
  return ::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// Kills a leftover process of a test, if it is still there.
struct KillOnExit {
  pid_t pid = -1;
  ~KillOnExit() {
    // pid > 0 keeps kill away from the process-group forms of 0 and -1.
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

// Tests that make grandchildren turn the agent into their reaper, as the agent does at start.
// Every orphan they leave must end up reaped.
class ProcessReapingTest : public ::testing::Test {
protected:
  void SetUp() override { InitChildReaping(); }
  void TearDown() override {
    EXPECT_TRUE(WaitUntil(noChildren)) << "a child or orphan was left unreaped";
    StopChildReaping();
  }
};

// From the cases, the cancellable form returns standard output after a zero exit and standard
// error after a failure, falling back to the other when the preferred one is empty, while the
// time-limited form returns standard error whenever it has any; the 1 MiB flood on standard error
// comes before anything on standard output.
TEST(ProcessTest, CollectingFormsChooseOutputAndError) {
  TempDir dir;
  // Mode 0644 gives "permission denied"; the 0755 file with no interpreter line gives "exec format
  // error" rather than being run by a shell.
  std::string notExecutable = dir.Write("plain", "#!/bin/sh\necho hi\n", 0644);
  std::string noInterpreter = dir.Write("noshebang", "echo hi\n", 0755);
  const std::string flood(1 << 20, '\0');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string wantCancellable;
    std::string wantWithTimeout;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"stdout and stderr, exit 0", {fake("print.sh"), "ok", "warning", "0"}, "ok", "warning", ""},
      {"stdout only, exit 2", {fake("print.sh"), "out", "", "2"}, "out", "out", "exit status 2"},
      {"stderr only, exit 0", {fake("print.sh"), "", "warn", "0"}, "warn", "warn", ""},
      {"both, exit 3", {fake("print.sh"), "out", "err", "3"}, "err", "err", "exit status 3"},
      {"no output", {"true"}, "", "", ""},
      {"killed by a signal",
       {"sh", "-c", "echo partial; kill -TERM $$"},
       "partial\n",
       "partial\n",
       "signal: terminated"},
      {"arguments passed unchanged",
       {fake("args.sh"), "a b", "$HOME", "*", "", "x;y"},
       "[a b]\n[$HOME]\n[*]\n[]\n[x;y]\n",
       "[a b]\n[$HOME]\n[*]\n[]\n[x;y]\n",
       ""},
      {"standard input is empty", {"cat"}, "", "", ""},
      {"stderr filled before stdout", {fake("stderr_flood.sh")}, "done\n", flood, ""},
      {"program not on PATH",
       {"nosuchprog-agent-test"},
       "",
       "",
       "exec: \"nosuchprog-agent-test\": executable file not found in $PATH"},
      {"missing path",
       {"/nonexistent/prog"},
       "",
       "",
       "fork/exec /nonexistent/prog: no such file or directory"},
      {"not executable",
       {notExecutable},
       "",
       "",
       "fork/exec " + notExecutable + ": permission denied"},
      {"not a program",
       {noInterpreter},
       "",
       "",
       "fork/exec " + noInterpreter + ": exec format error"},
      {"empty argument list", {}, "", "", "no arguments provided"},
  };
  for (const auto& c : cases) {
    for (Form f : {Form::Cancellable, Form::WithTimeout}) {
      SCOPED_TRACE(std::string(c.name) + " / " + formName(f));
      CommandOutput r = runForm(f, Context(), c.args);
      EXPECT_EQ(r.output, f == Form::Cancellable ? c.wantCancellable : c.wantWithTimeout);
      EXPECT_EQ(r.err.Text(), c.wantErr);
    }
  }
}

// Descriptors 0 to 2 are taken, so the opened file gets 3 or more; the program must see /dev/null
// as standard input and must not find that descriptor open.
TEST(ProcessTest, ChildInheritsOnlyStandardDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY); // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  std::string script = "readlink /proc/$$/fd/0; test -e /proc/$$/fd/" + std::to_string(leaked) +
                       " && echo leaked || echo clean";
  CommandOutput r = ExecCancellableCommand(Context(), {"sh", "-c", script});
  ::close(leaked);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "/dev/null\nclean\n");
}

TEST_F(ProcessReapingTest, CancellingCollectingFormsReturnsCancelled) {
  for (Form f : {Form::Cancellable, Form::WithTimeout}) {
    SCOPED_TRACE(formName(f));
    TempDir dir;
    std::string pidFile = dir.Join("pid");
    auto [ctx, cancel] = WithCancel(Context());
    // The pid file shows the script is running, so the cancel lands during the run and not before
    // it.
    std::thread canceller([&, cancel = cancel] {
      waitForPid(pidFile);
      cancel();
    });
    // The background sleep keeps the output open: the call must not wait for it.
    CommandOutput r = runForm(f, ctx, {fake("grandchild.sh"), pidFile});
    canceller.join();
    // Kills the grandchild at scope end if the group kill did not.
    KillOnExit grandchild{waitForPid(pidFile)};
    EXPECT_TRUE(Is(r.err, ErrCancelled())) << r.err.Text();
    EXPECT_EQ(r.output, "");
    // The whole process group is killed, and the reaper collects the orphan.
    EXPECT_TRUE(WaitUntil([&] { return processGone(grandchild.pid); }));
  }

  // A watched program's children end with it too when the run is cancelled.
  TempDir dir;
  std::string pidFile = dir.Join("pid");
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    waitForPid(pidFile);
    cancel();
  });
  Chan<std::string> lines(10);
  // The watchable form reports a cancelled run as no error.
  EXPECT_FALSE(ExecWatchableCommand(ctx, lines, {fake("grandchild.sh"), pidFile}));
  canceller.join();
  KillOnExit grandchild{waitForPid(pidFile)};
  EXPECT_TRUE(WaitUntil([&] { return processGone(grandchild.pid); }));
}

// With the context cancelled before the call nothing runs, so the marker never appears; the
// collecting forms return ErrCancelled and the watchable form no error.
TEST(ProcessTest, CancelledBeforeStartRunsNothing) {
  TempDir dir;
  std::string marker = dir.Join("marker");
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  for (Form f : {Form::Cancellable, Form::WithTimeout}) {
    SCOPED_TRACE(formName(f));
    CommandOutput r = runForm(f, ctx, {"touch", marker});
    EXPECT_TRUE(Is(r.err, ErrCancelled())) << r.err.Text();
    EXPECT_EQ(r.output, "");
  }
  Chan<std::string> lines(10);
  EXPECT_FALSE(ExecWatchableCommand(ctx, lines, {"touch", marker}));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// With a one-second limit the run ends with ErrTimeout and no output, and its grandchild is killed
// along with it.
TEST_F(ProcessReapingTest, TimeLimitKillsWholeGroup) {
  TempDir dir;
  std::string pidFile = dir.Join("pid");
  CommandOutput r =
      ExecCancellableCommandWithTimeout(Context(), 1, {fake("grandchild.sh"), pidFile});
  KillOnExit grandchild{waitForPid(pidFile)};
  EXPECT_TRUE(Is(r.err, ErrTimeout())) << r.err.Text();
  EXPECT_EQ(r.output, "");
  ASSERT_GT(grandchild.pid, 0);
  EXPECT_TRUE(WaitUntil([&] { return processGone(grandchild.pid); }));
}

TEST_F(ProcessReapingTest, OwnExitStatusNeverTaken) {
  // Every run leaves an orphan that the reaper collects while other runs wait for their own
  // children; each run must still see its own exit status.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        CommandOutput r = ExecCancellableCommand(Context(), {fake("orphan_exit.sh"), "7"});
        if (r.err.Text() != "exit status 7") wrong++;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Runs a watchable command on its own thread.
class WatchRun {
public:
  // The thread works on copies of its arguments; done_ is atomic so done() can be polled from the
  // test thread, and err_ is read only after join, which orders it after the write.
  WatchRun(Context ctx, Chan<std::string> lines, std::vector<std::string> args)
      : thread_([this, ctx, lines, args] {
          err_ = ExecWatchableCommand(ctx, lines, args);
          done_ = true;
        }) {}
  // Joins only if join() was not called already.
  ~WatchRun() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  Error join() {
    thread_.join();
    return err_;
  }

private:
  Error err_;
  std::atomic<bool> done_{false};
  // Declared after err_ and done_ so both exist before the thread starts using them.
  std::thread thread_;
};

std::string recvLine(const Chan<std::string>& lines) {
  std::string line;
  if (lines.RecvUntil(Context(), Clock::now() + 20s, line) != RecvStatus::Value) return "<none>";
  return line;
}

// Takes only what is already queued, without waiting.
std::vector<std::string> drain(const Chan<std::string>& lines) {
  std::vector<std::string> out;
  while (auto l = lines.TryRecv())
    out.push_back(*l);
  return out;
}

// The first line arrives while the program still waits for the go file; once it exists the run
// ends and the remaining lines are queued.
TEST(ProcessWatchTest, LinesArriveWhileProgramRuns) {
  TempDir dir;
  Chan<std::string> lines(10);
  WatchRun run(Context(), lines, {fake("lines.sh"), dir.Join("go")});
  EXPECT_EQ(recvLine(lines), "first");
  EXPECT_FALSE(run.done());
  dir.Write("go", "");
  EXPECT_FALSE(run.join());
  EXPECT_EQ(drain(lines), (std::vector<std::string>{"second", "third", "last"}));
}

// With room for two lines, seq's later lines are dropped and the run still finishes while nobody
// reads.
TEST(ProcessWatchTest, FullQueueDropsLinesWithoutHoldingProgram) {
  Chan<std::string> lines(2);
  WatchRun run(Context(), lines, {"seq", "1000"});
  ASSERT_TRUE(WaitUntil([&] { return run.done(); }));
  EXPECT_FALSE(run.join());
  EXPECT_EQ(drain(lines), (std::vector<std::string>{"1", "2"}));
}

// An overlong line ends the reading without an error, and the lines before it are kept.
TEST(ProcessWatchTest, OverlongLineEndsReading) {
  Chan<std::string> lines(10);
  WatchRun run(Context(), lines, {fake("long_line.sh")});
  ASSERT_TRUE(WaitUntil([&] { return run.done(); }));
  EXPECT_FALSE(run.join());
  EXPECT_EQ(drain(lines), (std::vector<std::string>{"short"}));
}

// Cancelling sends SIGINT first, and output written after the signal is still read.
TEST(ProcessWatchTest, CancelInterruptsProgram) {
  auto [ctx, cancel] = WithCancel(Context());
  Chan<std::string> lines(10);
  WatchRun run(ctx, lines, {fake("on_int.sh")});
  ASSERT_EQ(recvLine(lines), "ready");
  cancel();
  EXPECT_FALSE(run.join());
  // The program saw SIGINT and its last words were still read.
  EXPECT_EQ(drain(lines), (std::vector<std::string>{"interrupted"}));
}

TEST(ProcessWatchTest, CancelKillsProgramIgnoringInterruptAfterGrace) {
  auto [ctx, cancel] = WithCancel(Context());
  Chan<std::string> lines(10);
  WatchRun run(ctx, lines, {fake("ignore_int.sh")});
  ASSERT_EQ(recvLine(lines), "ready");
  auto start = Clock::now();
  cancel();
  EXPECT_FALSE(run.join());
  auto took = Clock::now() - start;
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 15s);
}

// Failures to start are returned as errors, and nothing is queued.
TEST(ProcessWatchTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "no arguments provided"},
      {{"nosuchprog-agent-test"},
       "exec: \"nosuchprog-agent-test\": executable file not found in $PATH"},
      {{"/nonexistent/prog"}, "fork/exec /nonexistent/prog: no such file or directory"},
  };
  for (const auto& c : cases) {
    Chan<std::string> lines(10);
    EXPECT_EQ(ExecWatchableCommand(Context(), lines, c.args).Text(), c.want);
    EXPECT_EQ(lines.Size(), 0u);
  }
}

// NUL bytes around the digits are stripped but a newline is not, so "1234\n" fails; the error text
// is "unable to extract pid from " followed by the content.
TEST(ProcessPidFileTest, ReadsContent) {
  struct Case {
    std::string content;
    int wantPid;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {std::string("1234\0", 5), 1234, ""},
      {std::string("\0\0"
                   "42\0\0",
                   6),
       42, ""},
      {"1234", 1234, ""},
      {"1234\n", 0, "unable to extract pid from 1234\n"},
      {"abc", 0, "unable to extract pid from abc"},
      {"", 0, "unable to extract pid from "},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto r = ReadPidFile(dir.Write("pid", c.content), 0);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.wantPid);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.wantErr);
    }
  }
}

TEST(ProcessPidFileTest, MissingFile) {
  TempDir dir;
  // A file that never appears gives "unable to read pid file".
  auto r = ReadPidFile(dir.Join("absent"), 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unable to read pid file");
}

TEST(ProcessPidFileTest, WaitsForLateFile) {
  TempDir dir;
  std::string path = dir.Join("pid");
  // The file is written under a temporary name and renamed, so the reader never sees it half
  // written; with 5 as its second argument, ReadPidFile still finds it 250 ms after the call.
  std::thread writer([&] {
    std::this_thread::sleep_for(250ms); // the scenario: the file appears a while after the call
    dir.Write("pid.tmp", std::string("1234\0", 5));
    std::filesystem::rename(dir.Join("pid.tmp"), path);
  });
  auto r = ReadPidFile(path, 5);
  writer.join();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, 1234);
}

} // namespace
} // namespace agent
