#include "core/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

extern char** environ;

namespace agent {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxLineBytes = 64 * 1024; // a line this long (before "\n") ends the reading
constexpr size_t kReadChunk = 64 * 1024;
// After a stopped child has ended, what is left in a pipe is read up to this many chunks (more
// than a pipe holds), so that a descendant still writing cannot hold the call.
constexpr int kDrainReads = 32;
constexpr auto kInterruptGrace = 6 * 500ms; // SIGINT, then 6 checks 500 ms apart, then SIGKILL
constexpr int kDefaultTimeoutSec = 60;
constexpr auto kPidFileRetryDelay = 100ms;
// Without a pidfd the end of a child is noticed by polling at this interval.
constexpr int kExitPollMs = 20;
// The reaper also looks for ended orphans at this interval, in case a SIGCHLD was coalesced.
constexpr int kReaperIntervalMs = 1000;

// An owned file descriptor.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

// The system's text for an errno value, starting lower-case ("no such file or directory").
std::string errnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

const char* signalName(int sig) {
  switch (sig) {
  case SIGHUP:
    return "hangup";
  case SIGINT:
    return "interrupt";
  case SIGQUIT:
    return "quit";
  case SIGILL:
    return "illegal instruction";
  case SIGTRAP:
    return "trace/breakpoint trap";
  case SIGABRT:
    return "aborted";
  case SIGBUS:
    return "bus error";
  case SIGFPE:
    return "floating point exception";
  case SIGKILL:
    return "killed";
  case SIGUSR1:
    return "user defined signal 1";
  case SIGSEGV:
    return "segmentation fault";
  case SIGUSR2:
    return "user defined signal 2";
  case SIGPIPE:
    return "broken pipe";
  case SIGALRM:
    return "alarm clock";
  case SIGTERM:
    return "terminated";
#ifdef SIGSTKFLT
  case SIGSTKFLT:
    return "stack fault";
#endif
  case SIGCHLD:
    return "child exited";
  case SIGCONT:
    return "continued";
  case SIGSTOP:
    return "stopped (signal)";
  case SIGTSTP:
    return "stopped";
  case SIGTTIN:
    return "stopped (tty input)";
  case SIGTTOU:
    return "stopped (tty output)";
  case SIGURG:
    return "urgent I/O condition";
  case SIGXCPU:
    return "CPU time limit exceeded";
  case SIGXFSZ:
    return "file size limit exceeded";
  case SIGVTALRM:
    return "virtual timer expired";
  case SIGPROF:
    return "profiling timer expired";
  case SIGWINCH:
    return "window changed";
  case SIGIO:
    return "I/O possible";
#ifdef SIGPWR
  case SIGPWR:
    return "power failure";
#endif
  case SIGSYS:
    return "bad system call";
  default:
    return nullptr;
  }
}

// The error of a run from its wait status: nil for exit 0, "exit status N", "signal: killed".
Error exitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? Error() : Error::New("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = signalName(sig);
    std::string text = "signal: ";
    text += name ? std::string(name) : "signal " + std::to_string(sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::New(std::move(text));
  }
  return Error::New("exit status unknown");
}

// ---------------------------------------------------------------------------------------------
// Children of the agent and the reaper of orphans.

std::atomic<int> gSigchldWakeFd{-1};

extern "C" void onSigchld(int) {
  int saved = errno;
  int fd = gSigchldWakeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char c = 0;
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  }
  errno = saved;
}

// Keeps the pids of the children that runner calls wait for, so that the reaper of orphans never
// takes their exit status, and runs that reaper. Thread-safe.
class ChildRegistry {
public:
  static ChildRegistry& instance() {
    static ChildRegistry r;
    return r;
  }

  ~ChildRegistry() { stopReaping(); }

  // Runs spawn (which returns the new pid, or -1) and records the pid before the reaper can look
  // at it.
  template <class F> pid_t spawnRegistered(F&& spawn) {
    std::lock_guard lk(mu_);
    pid_t pid = spawn();
    if (pid > 0) own_.insert(pid);
    return pid;
  }

  // Reaps an own child that has ended (or waits for it to end) and forgets it. Returns its wait
  // status, or the error when it cannot be reaped.
  Result<int> reapOwn(pid_t pid) {
    int status = 0;
    int rc;
    while ((rc = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    int waitErrno = rc < 0 ? errno : 0;
    {
      std::lock_guard lk(mu_);
      own_.erase(pid);
    }
    // An ended orphan may have been queued behind this child.
    wakeReaper();
    if (waitErrno != 0) return Error::New("wait: " + errnoText(waitErrno));
    return status;
  }

  void startReaping() {
    std::lock_guard ctl(controlMu_);
    if (reaper_.joinable()) return;
    if (!wakeRead_.valid()) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
      wakeRead_ = Fd(p[0]);
      wakeWrite_ = Fd(p[1]);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    gSigchldWakeFd.store(wakeWrite_.get());
    struct sigaction sa {};
    sa.sa_handler = onSigchld;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &sa, &previous_);
    stop_.store(false);
    reaper_ = std::thread([this] { reaperLoop(); });
  }

  void stopReaping() {
    std::lock_guard ctl(controlMu_);
    if (!reaper_.joinable()) return;
    ::sigaction(SIGCHLD, &previous_, nullptr);
    // The wake pipe stays open for the life of the process: a handler still running elsewhere
    // may hold its number.
    gSigchldWakeFd.store(-1);
    stop_.store(true);
    wakeReaper();
    reaper_.join();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    reapOrphans();
  }

private:
  ChildRegistry() = default;

  void wakeReaper() {
    if (!wakeWrite_.valid()) return;
    char c = 0;
    [[maybe_unused]] auto n = ::write(wakeWrite_.get(), &c, 1);
  }

  void reaperLoop() {
    while (!stop_.load()) {
      pollfd p{wakeRead_.get(), POLLIN, 0};
      ::poll(&p, 1, kReaperIntervalMs);
      char buf[64];
      while (::read(wakeRead_.get(), buf, sizeof buf) > 0) {
      }
      if (stop_.load()) break;
      reapOrphans();
    }
  }

  // Reaps ended children that no runner call waits for. waitid with WNOWAIT only looks; the
  // first ended child being an own one stops the round, which resumes once its call reaps it.
  void reapOrphans() {
    std::lock_guard lk(mu_);
    for (;;) {
      siginfo_t si{};
      if (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        return;
      }
      pid_t pid = si.si_pid;
      if (pid <= 0 || own_.count(pid)) return;
      if (::waitpid(pid, nullptr, WNOHANG) <= 0 && errno != EINTR) return;
    }
  }

  std::mutex mu_;
  std::set<pid_t> own_; // guarded by mu_

  std::mutex controlMu_;
  std::thread reaper_;           // guarded by controlMu_
  struct sigaction previous_ {}; // guarded by controlMu_
  Fd wakeRead_, wakeWrite_;      // created once under controlMu_, then kept
  std::atomic<bool> stop_{false};
};

// ---------------------------------------------------------------------------------------------
// Starting a child.

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  if (errno != ENOSYS && errno != EPERM) return false;
  return (st.st_mode & 0111) != 0;
}

// The path to execute: a name with "/" as it is, else the first executable match along PATH.
Result<std::string> resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* envPath = std::getenv("PATH");
  std::string_view list = envPath ? envPath : "";
  while (!name.empty() && !list.empty()) {
    size_t colon = list.find(':');
    std::string dir(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (!isExecutableFile(candidate)) continue;
    if (dir[0] != '/')
      return Error::New("exec: \"" + name +
                        "\": cannot run executable found relative to current directory");
    return candidate;
  }
  return Error::New("exec: \"" + name + "\": executable file not found in $PATH");
}

// A close-on-exec, non-blocking pipe whose ends are numbered above the standard descriptors, so
// that placing them on 1 and 2 in the child can never overwrite one another.
Error makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::New("pipe: " + errnoText(errno));
  Fd ends[2] = {Fd(p[0]), Fd(p[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Error::New("pipe: " + errnoText(errno));
    end = Fd(moved);
  }
  ::fcntl(ends[0].get(), F_SETFL, O_NONBLOCK);
  readEnd = std::move(ends[0]);
  writeEnd = std::move(ends[1]);
  return Error();
}

struct Child {
  pid_t pid = -1;
  Fd pidfd; // invalid when the kernel offers none; then the end is found by polling
  Fd out;   // read end of standard output
  Fd err;   // read end of standard error, when collected
};

struct SpawnOptions {
  bool collectStderr = false;
  bool newGroup = false;
};

// Closes every descriptor from `from` upwards except keep.
void closeFromExcept(int from, int keep) {
  auto closeRange = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    // Kernels without close_range: close one by one up to the descriptor limit.
    long max = ::sysconf(_SC_OPEN_MAX);
    unsigned end = std::min<unsigned>(last, max > 0 ? static_cast<unsigned>(max) : 1024u);
    for (unsigned fd = first; fd <= end; ++fd)
      ::close(static_cast<int>(fd));
  };
  closeRange(static_cast<unsigned>(from), static_cast<unsigned>(keep - 1));
  closeRange(static_cast<unsigned>(keep + 1), ~0u);
}

// ---------------------------------------------------------------------------------------------
// The guard of the children's process groups.

// Kills the process groups of the agent's running children once the agent is gone, however it
// ended (even by SIGKILL, which leaves no chance to clean up): a small process forked at start
// keeps the list of groups it is sent through a pipe and, when the pipe ends because the agent
// has died, kills every group still listed. The children themselves die with the agent anyway
// (parent-death signal); this takes what scripts started in their groups along. Thread-safe.
class GroupGuard {
public:
  static GroupGuard& instance() {
    static GroupGuard g;
    return g;
  }

  // Forks the guard; a second call does nothing. Without a guard, groups are simply not
  // guarded.
  void start() {
    std::lock_guard lk(mu_);
    if (write_.valid()) return;
    Fd readEnd, writeEnd;
    if (makePipe(readEnd, writeEnd)) return;
    ::fcntl(readEnd.get(), F_SETFL, 0);
    pid_t pid = ::fork();
    if (pid == 0) guardLoop(readEnd.get());
    if (pid > 0) write_ = std::move(writeEnd);
  }

  void add(pid_t group) { send('+', group); }
  void remove(pid_t group) { send('-', group); }

private:
  struct Record {
    int32_t op;
    int32_t group;
  };
  static constexpr int kMaxGroups = 4096;

  void send(char op, pid_t group) {
    std::lock_guard lk(mu_);
    if (!write_.valid()) return;
    Record r{op, static_cast<int32_t>(group)};
    ssize_t n;
    while ((n = ::write(write_.get(), &r, sizeof r)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof r)) write_.reset(); // the guard is gone
  }

  // The guard process. Only async-signal-safe calls and no allocation: it was forked from a
  // process with other threads.
  [[noreturn]] static void guardLoop(int readFd) {
    static pid_t groups[kMaxGroups];
    int count = 0;
    // Signals meant for the agent's terminal or process group leave the guard running until the
    // agent itself is gone.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2})
      ::signal(sig, SIG_IGN);
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
    }
    closeFromExcept(3, readFd);
    ::prctl(PR_SET_NAME, "agent-guard", 0, 0, 0);
    // Children inherit the mask of the thread that forked; the guard wants none blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    Record r;
    size_t have = 0;
    for (;;) {
      ssize_t n = ::read(readFd, reinterpret_cast<char*>(&r) + have, sizeof r - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      if (have < sizeof r) continue;
      have = 0;
      if (r.op == '+' && count < kMaxGroups) {
        groups[count++] = r.group;
      } else if (r.op == '-') {
        for (int i = 0; i < count; i++)
          if (groups[i] == r.group) {
            groups[i] = groups[--count];
            break;
          }
      }
    }
    for (int i = 0; i < count; i++)
      ::kill(-groups[i], SIGKILL);
    ::_exit(0);
  }

  GroupGuard() = default;
  std::mutex mu_;
  Fd write_; // guarded by mu_
};

// Reports why the new child could not run its program, and ends it.
[[noreturn]] void failChild(int reportFd, int err) {
  [[maybe_unused]] auto n = ::write(reportFd, &err, sizeof err);
  ::_exit(127);
}

// What the new child does before it runs the program. Only async-signal-safe calls: the agent
// has other threads, whose locks the child inherits in whatever state they were.
[[noreturn]] void execChild(const char* path, char* const* argv, const SpawnOptions& opt,
                            int outWrite, int errWrite, int reportFd, pid_t parent) {
  auto fail = [reportFd](int err) { failChild(reportFd, err); };
  if (opt.newGroup && ::setpgid(0, 0) != 0) fail(errno);
  // The child dies with the agent, even when the agent is killed outright: no measurement or
  // script of a dead agent keeps running. The signal is tied to the thread that forked, and
  // that thread waits for the child's end.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127); // the agent died before the line above
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull >= 0 && devNull <= 2) devNull = ::fcntl(devNull, F_DUPFD_CLOEXEC, 3);
  if (devNull < 0) fail(errno);
  if (::dup2(devNull, 0) < 0 || ::dup2(outWrite, 1) < 0 ||
      ::dup2(errWrite >= 0 ? errWrite : devNull, 2) < 0)
    fail(errno);
  // Only 0, 1 and 2 reach the program, whatever other parts of the agent left open; the report
  // descriptor closes itself at exec.
  closeFromExcept(3, reportFd);
  ::execve(path, argv, environ);
  failChild(reportFd, errno);
}

Error spawnChild(const std::vector<std::string>& args, const SpawnOptions& opt, Child& child) {
  auto path = resolveProgram(args[0]);
  if (!path) return path.error();

  Fd outWrite, errWrite, reportRead, reportWrite;
  if (auto e = makePipe(child.out, outWrite)) return e;
  if (opt.collectStderr)
    if (auto e = makePipe(child.err, errWrite)) return e;
  // The child reports a failure before exec (errno) through this pipe; exec closes it.
  if (auto e = makePipe(reportRead, reportWrite)) return e;
  ::fcntl(reportRead.get(), F_SETFL, 0);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  int forkErr = 0;
  pid_t pid = ChildRegistry::instance().spawnRegistered([&] {
    pid_t p = ::fork();
    if (p == 0)
      execChild(path->c_str(), argv.data(), opt, outWrite.get(), errWrite.get(), reportWrite.get(),
                parent);
    if (p < 0) forkErr = errno;
    return p;
  });
  outWrite.reset();
  errWrite.reset();
  reportWrite.reset();
  auto startFailed = [&](int err) {
    child.out.reset();
    child.err.reset();
    return Error::New("fork/exec " + *path + ": " + errnoText(err));
  };
  if (pid <= 0) return startFailed(forkErr);
  if (opt.newGroup) GroupGuard::instance().add(pid);

  int execErr = 0;
  ssize_t n;
  while ((n = ::read(reportRead.get(), &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    if (opt.newGroup) GroupGuard::instance().remove(pid);
    (void)ChildRegistry::instance().reapOwn(pid);
    return startFailed(execErr);
  }
  child.pid = pid;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) child.pidfd = Fd(pidfd);
  return Error();
}

// ---------------------------------------------------------------------------------------------
// Running a child to its end.

// What a run does when its stop context ends.
enum class StopAction {
  InterruptThenKill, // SIGINT, then SIGKILL after the grace period if still running
  Kill,              // SIGKILL
  KillGroup,         // SIGINT to the process and at once SIGKILL to its process group
};

struct RunPlan {
  StopAction onStop = StopAction::Kill;
  const Chan<std::string>* lines = nullptr; // standard output as lines into this queue
  SpawnOptions spawn;
};

struct RunOutcome {
  Error startErr;
  Error waitErr;
  int status = 0;
  std::string out, err;
};

// Wakes a run's poll loop from the thread that ends its stop context. Shared with the callback,
// which may still run after the loop is gone.
struct Waker {
  Fd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void wake() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd.get(), &one, sizeof one);
  }
};

// Splits standard output into lines and offers them to the queue without waiting.
class LineSplitter {
public:
  explicit LineSplitter(const Chan<std::string>& lines) : lines_(lines) {}

  // False once a line over the limit has ended the reading.
  bool feed(const char* data, size_t n) {
    buf_.append(data, n);
    size_t start = 0;
    for (;;) {
      size_t nl = buf_.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl - start >= kMaxLineBytes) return false;
      emit(std::string(buf_, start, nl - start));
      start = nl + 1;
    }
    buf_.erase(0, start);
    return buf_.size() < kMaxLineBytes;
  }
  // The last line, when the output does not end with a line end.
  void finish() {
    if (!buf_.empty()) emit(std::move(buf_));
    buf_.clear();
  }

private:
  void emit(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.TrySend(std::move(line));
  }
  const Chan<std::string>& lines_;
  std::string buf_;
};

class ChildRun {
public:
  ChildRun(const Context& stopCtx, const RunPlan& plan) : stopCtx_(stopCtx), plan_(plan) {
    if (plan.lines) splitter_.emplace(*plan.lines);
  }

  RunOutcome run(const std::vector<std::string>& args) {
    RunOutcome outcome;
    if (auto e = spawnChild(args, plan_.spawn, child_)) {
      outcome.startErr = e;
      return outcome;
    }
    auto waker = std::make_shared<Waker>();
    auto onDone = stopCtx_.OnDone([waker] { waker->wake(); });
    loop(*waker);
    onDone.reset();
    closeStreams();
    // The group needs no guarding once its leader is reaped: what is left of it then is left
    // by design (descendants of a run that ended on its own).
    if (plan_.spawn.newGroup) GroupGuard::instance().remove(child_.pid);
    auto status = ChildRegistry::instance().reapOwn(child_.pid);
    if (status)
      outcome.status = *status;
    else
      outcome.waitErr = status.error();
    outcome.out = std::move(out_);
    outcome.err = std::move(err_);
    return outcome;
  }

private:
  // Reads the output until its end and the child has ended. After the stop context has ended
  // and the child with it, what is already written is read and the loop ends, without waiting
  // for descendants that keep the output open. The child stays unreaped (a zombie) until the
  // loop ends, so its pid and process group cannot be reused while they may still be signalled.
  void loop(const Waker& waker) {
    std::string chunk(kReadChunk, '\0');
    bool stopped = false;
    bool ended = false;
    auto killAt = Clock::time_point::max(); // max: no SIGKILL pending
    for (;;) {
      if (!stopped && stopCtx_.Done()) {
        stopped = true;
        onStop(ended, killAt);
      }
      if (killAt != Clock::time_point::max() && !ended && Clock::now() >= killAt) {
        killChild();
        killAt = Clock::time_point::max();
      }
      if (!ended && !child_.pidfd.valid()) ended = hasEnded();
      if (ended && stopped) {
        // A stopped run leaves nothing behind: what the child started in its group goes too.
        // The child is not reaped yet, so the group's id still names only our group.
        if (plan_.spawn.newGroup) ::kill(-child_.pid, SIGKILL);
        // Take what the child wrote before it ended, and stop there.
        if (child_.out.valid()) readFrom(child_.out, chunk, true, kDrainReads);
        if (child_.err.valid()) readFrom(child_.err, chunk, false, kDrainReads);
        break;
      }
      if (ended && !child_.out.valid() && !child_.err.valid()) break;

      pollfd fds[4];
      int n = 0;
      int outIdx = -1, errIdx = -1, pidIdx = -1, wakeIdx = -1;
      if (child_.out.valid()) {
        outIdx = n;
        fds[n++] = {child_.out.get(), POLLIN, 0};
      }
      if (child_.err.valid()) {
        errIdx = n;
        fds[n++] = {child_.err.get(), POLLIN, 0};
      }
      if (!ended && child_.pidfd.valid()) {
        pidIdx = n;
        fds[n++] = {child_.pidfd.get(), POLLIN, 0};
      }
      if (!stopped && waker.fd.valid()) {
        wakeIdx = n;
        fds[n++] = {waker.fd.get(), POLLIN, 0};
      }

      int timeout = -1;
      if (!ended && !child_.pidfd.valid()) timeout = kExitPollMs;
      if (!waker.fd.valid() && !stopped) timeout = kExitPollMs; // no eventfd: notice ctx by polling
      if (killAt != Clock::time_point::max() && !ended) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(killAt - Clock::now()).count();
        int ms = static_cast<int>(std::max<int64_t>(0, left));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        break; // cannot happen with valid descriptors; the child is still reaped below
      }
      if (outIdx >= 0 && fds[outIdx].revents) readFrom(child_.out, chunk, true, 1);
      if (errIdx >= 0 && fds[errIdx].revents) readFrom(child_.err, chunk, false, 1);
      if (pidIdx >= 0 && fds[pidIdx].revents) ended = true;
      if (wakeIdx >= 0 && fds[wakeIdx].revents) {
        uint64_t v;
        [[maybe_unused]] auto k = ::read(waker.fd.get(), &v, sizeof v);
      }
    }
    // Only when poll itself failed: make sure the child ends before it is reaped.
    if (!ended) ::kill(child_.pid, SIGKILL);
  }

  void onStop(bool ended, Clock::time_point& killAt) {
    switch (plan_.onStop) {
    case StopAction::InterruptThenKill:
      if (!ended) {
        ::kill(child_.pid, SIGINT);
        killAt = Clock::now() + kInterruptGrace;
      }
      break;
    case StopAction::Kill:
      killChild();
      break;
    case StopAction::KillGroup:
      // The group keeps its id while its leader is unreaped, so this reaches only our own group.
      ::kill(child_.pid, SIGINT);
      ::kill(-child_.pid, SIGKILL);
      break;
    }
  }

  // SIGKILL to the child, and to its whole group when it leads one of its own.
  void killChild() const {
    if (plan_.spawn.newGroup)
      ::kill(-child_.pid, SIGKILL);
    else
      ::kill(child_.pid, SIGKILL);
  }

  bool hasEnded() const {
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(child_.pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0)
      return errno != EINTR;
    return si.si_pid == child_.pid;
  }

  // Reads what is available, at most maxReads chunks so that a fast writer cannot keep the loop
  // from noticing the stop context; closes the stream at its end, on error, or when a line is
  // too long.
  void readFrom(Fd& fd, std::string& chunk, bool isOut, int maxReads) {
    for (int reads = 0; reads < maxReads;) {
      ssize_t k = ::read(fd.get(), chunk.data(), chunk.size());
      if (k > 0) {
        if (!isOut) {
          err_.append(chunk.data(), static_cast<size_t>(k));
        } else if (splitter_) {
          if (!splitter_->feed(chunk.data(), static_cast<size_t>(k))) {
            // The reading ends; closing the pipe keeps the child from blocking on a full one.
            fd.reset();
            return;
          }
        } else {
          out_.append(chunk.data(), static_cast<size_t>(k));
        }
        reads++;
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && errno == EAGAIN) return;
      if (isOut && splitter_) splitter_->finish();
      fd.reset();
      return;
    }
  }

  void closeStreams() {
    child_.out.reset();
    child_.err.reset();
  }

  const Context& stopCtx_;
  const RunPlan& plan_;
  Child child_;
  std::optional<LineSplitter> splitter_;
  std::string out_, err_;
};

RunOutcome runChild(const Context& stopCtx, const std::vector<std::string>& args,
                    const RunPlan& plan) {
  ChildRun run(stopCtx, plan);
  return run.run(args);
}

Error noArguments() { return Error::New("no arguments provided"); }

// The error of a collecting run: the start error, the wait error or the exit error.
Error runError(const RunOutcome& r) {
  if (r.startErr) return r.startErr;
  if (r.waitErr) return r.waitErr;
  return exitError(r.status);
}

class RealProcessRunner final : public ProcessRunner {
public:
  Error ExecWatchableCommand(const Context& ctx, const Chan<std::string>& lines,
                             const std::vector<std::string>& args) override {
    if (args.empty()) return noArguments();
    // A run cancelled before it starts ends as a cancelled run does: without error.
    if (ctx.Done()) return Error();
    RunPlan plan;
    plan.onStop = StopAction::InterruptThenKill;
    plan.lines = &lines;
    plan.spawn.newGroup = true; // so that a stopped run takes the program's children with it
    return runChild(ctx, args, plan).startErr;
  }

  CommandOutput ExecCancellableCommand(const Context& ctx,
                                       const std::vector<std::string>& args) override {
    if (args.empty()) return {"", noArguments()};
    if (ctx.Done()) return {"", ErrCancelled()};
    RunPlan plan;
    plan.onStop = StopAction::Kill;
    plan.spawn.collectStderr = true;
    plan.spawn.newGroup = true; // so that a cancelled run takes the program's children with it
    RunOutcome r = runChild(ctx, args, plan);
    Error err = runError(r);
    if (err) {
      if (ctx.Done()) return {"", ErrCancelled()};
      return {!r.err.empty() ? std::move(r.err) : std::move(r.out), err};
    }
    if (r.out.empty() && !r.err.empty()) return {std::move(r.err), Error()};
    return {std::move(r.out), Error()};
  }

  CommandOutput ExecCancellableCommandWithTimeout(const Context& ctx, int timeoutSec,
                                                  const std::vector<std::string>& args) override {
    if (args.empty()) return {"", noArguments()};
    if (ctx.Done()) return {"", ErrCancelled()};
    int limit = timeoutSec > 0 ? timeoutSec : kDefaultTimeoutSec;
    auto [runCtx, release] = WithTimeout(ctx, std::chrono::seconds(limit));
    RunPlan plan;
    plan.onStop = StopAction::KillGroup;
    plan.spawn.collectStderr = true;
    plan.spawn.newGroup = true;
    RunOutcome r = runChild(runCtx, args, plan);
    bool runCtxEnded = runCtx.Done();
    release();
    Error err = runError(r);
    if (err) {
      if (ctx.Done()) return {"", ErrCancelled()};
      if (runCtxEnded) return {"", ErrTimeout()};
      return {!r.err.empty() ? std::move(r.err) : std::move(r.out), err};
    }
    return {!r.err.empty() ? std::move(r.err) : std::move(r.out), Error()};
  }
};

// Parses a whole decimal integer with an optional sign.
std::optional<int> parseDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

} // namespace

ProcessRunner& DefaultProcessRunner() {
  static RealProcessRunner runner;
  return runner;
}

Error ExecWatchableCommand(const Context& ctx, const Chan<std::string>& lines,
                           const std::vector<std::string>& args) {
  return DefaultProcessRunner().ExecWatchableCommand(ctx, lines, args);
}

CommandOutput ExecCancellableCommand(const Context& ctx, const std::vector<std::string>& args) {
  return DefaultProcessRunner().ExecCancellableCommand(ctx, args);
}

CommandOutput ExecCancellableCommandWithTimeout(const Context& ctx, int timeoutSec,
                                                const std::vector<std::string>& args) {
  return DefaultProcessRunner().ExecCancellableCommandWithTimeout(ctx, timeoutSec, args);
}

Result<int> ReadPidFile(const std::string& path, int retries) {
  for (int attempt = 0; attempt <= retries; ++attempt) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno != ENOENT) return Error::New("open " + path + ": " + errnoText(errno));
      if (attempt < retries) std::this_thread::sleep_for(kPidFileRetryDelay);
      continue;
    }
    std::string content;
    char buf[4096];
    for (;;) {
      ssize_t k = ::read(fd.get(), buf, sizeof buf);
      if (k > 0) {
        content.append(buf, static_cast<size_t>(k));
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Error::New("read " + path + ": " + errnoText(errno));
      break;
    }
    size_t first = content.find_first_not_of('\0');
    std::string stripped = first == std::string::npos
                               ? std::string()
                               : content.substr(first, content.find_last_not_of('\0') - first + 1);
    if (auto pid = parseDecimal(stripped)) return *pid;
    return Error::New("unable to extract pid from " + stripped);
  }
  return Error::New("unable to read pid file");
}

void InitChildReaping() { ChildRegistry::instance().startReaping(); }

void GuardChildGroups() { GroupGuard::instance().start(); }

void StopChildReaping() { ChildRegistry::instance().stopReaping(); }

} // namespace agent
