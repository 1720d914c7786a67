/*
 * Carries out the shutdown sequence through a non-blocking pipe: the signal handler, or
 * RequestShutdown with SIGTERM, writes the signal number as one byte, and a watcher thread reads
 * the first byte. It then restores default signal handling, marks shutdown, cancels the
 * application context and starts the terminator thread, all under the mutex. Unless
 * CancelTerminator cancels it first, the terminator waits forced_, then logs, dumps stats and
 * stack and exits with status 1. The destructor stops the watcher by writing a zero byte.
 */
#include "core/shutdown_handler.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/logger.hpp"

namespace agent {

namespace {

// The write end of the current handler's signal pipe, for the async-signal-safe handler.
std::atomic<int> signalPipeFd{-1};

void onSignal(int sig) {
  // Saved and restored so that the write below cannot change errno for the interrupted code.
  int saved = errno;
  int fd = signalPipeFd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    // A failed write, such as on a full pipe, is dropped, since the watcher acts only on the first
    // byte.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

void setDisposition(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  // With SA_RESTART, system calls interrupted in other threads resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

const char* signalName(int sig) {
  switch (sig) {
  case SIGINT:
    return "interrupt";
  case SIGTERM:
    return "terminated";
  default:
    return "signal";
  }
}

// No signal number is zero, so the watcher can tell this stop byte from a signal.
constexpr unsigned char kStopWatcher = 0;

} // namespace

std::shared_ptr<ShutdownHandler> ShutdownHandler::Create(int forcedSec) {
  // For example, Create(0) or Create(-5) gives a 10-second forced limit.
  if (forcedSec <= 0) forcedSec = 10;
  return std::shared_ptr<ShutdownHandler>(new ShutdownHandler(std::chrono::seconds(forcedSec)));
}

ShutdownHandler::ShutdownHandler(std::chrono::seconds forced) : forced_(forced) {
  std::tie(terminatorCtx_, terminatorCancel_) = WithCancel(Context::Background());
  std::tie(appCtx_, appCancel_) = WithCancel(Context::Background());
  if (::pipe2(pipe_, O_CLOEXEC) == 0) {
    ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
    signalPipeFd.store(pipe_[1]);
    setDisposition(onSignal);
  }
  signalWatcher_ = std::thread([this] { watchSignals(); });
}

ShutdownHandler::~ShutdownHandler() {
  {
    std::lock_guard lk(mu_);
    if (!sigChanClosed_) {
      // Handing the signals back before the pipe goes away.
      setDisposition(SIG_DFL);
      signalPipeFd.store(-1);
    }
  }
  if (pipe_[1] >= 0) {
    unsigned char b = kStopWatcher;
    [[maybe_unused]] ssize_t n = ::write(pipe_[1], &b, 1);
  }
  if (signalWatcher_.joinable()) signalWatcher_.join();
  CancelTerminator();
  if (terminator_.joinable()) terminator_.join();
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

void ShutdownHandler::watchSignals() {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(pipe_[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the watcher without starting shutdown.
    if (n <= 0 || b == kStopWatcher) return;
    break;
  }
  std::lock_guard lk(mu_);
  // From now on a second SIGINT or SIGTERM ends the process at once.
  setDisposition(SIG_DFL);
  signalPipeFd.store(-1);
  sigChanClosed_ = true;
  shutdownRequested_ = true;
  Logger().Info("Shutdown signal received", {{"signal", signalName(b)}, {"forced", forced_}});
  appCancel_();
  // Counted before the thread starts, so a CancelTerminator that follows waits for it.
  termWg_.Add(1);
  terminator_ = std::thread([this] { watchTermination(); });
}

void ShutdownHandler::watchTermination() {
  // WaitFor is true when CancelTerminator cancelled the context before forced_ elapsed.
  if (terminatorCtx_.WaitFor(forced_)) {
    termWg_.Done();
    return;
  }
  Logger().Error("Forced terminated", {{"forced", forced_}});
  LogStats();
  PrintStack();
  ::_exit(1);
}

void ShutdownHandler::RequestShutdown(const std::string& source, const std::string& reason) {
  std::lock_guard lk(mu_);
  Logger root;
  root.Info("Shutdown requested", {{"source", source}, {"reason", reason}});
  if (shutdownRequested_) {
    root.Info("Shutdown already in progress");
    return;
  }
  unsigned char b = SIGTERM;
  // Once the watcher has closed the channel, nothing more is written to the pipe.
  if (sigChanClosed_ || pipe_[1] < 0 || ::write(pipe_[1], &b, 1) != 1)
    root.Error("Shutdown request failed, unable to send to signal channel");
}

void ShutdownHandler::CancelTerminator() {
  terminatorCancel_();
  termWg_.Wait();
}

bool ShutdownHandler::ShutdownRequested() {
  std::lock_guard lk(mu_);
  return shutdownRequested_;
}

} // namespace agent
