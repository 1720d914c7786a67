#pragma once
// Shutdown coordination: the first SIGINT/SIGTERM or RequestShutdown cancels the application
// context, restores default signal handling (a second signal ends the process at once) and arms
// a watcher that ends the process with status 1 when the services have not stopped in time.
// Thread-safe.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/chan.hpp"
#include "core/context.hpp"

namespace agent {

class ShutdownHandler {
public:
  // Creates the handler and starts the signal watcher. forcedSec 0 or less means 10.
  static std::shared_ptr<ShutdownHandler> Create(int forcedSec);
  ~ShutdownHandler();
  ShutdownHandler(const ShutdownHandler&) = delete;
  ShutdownHandler& operator=(const ShutdownHandler&) = delete;

  // The application context, cancelled once when shutdown begins.
  const Context& AppContext() const { return appCtx_; }

  // Asks for the same shutdown sequence a SIGTERM starts; only the first request counts.
  void RequestShutdown(const std::string& source, const std::string& reason);
  // Cancels the forced-termination watcher and waits for it to end.
  void CancelTerminator();
  bool ShutdownRequested();

private:
  explicit ShutdownHandler(std::chrono::seconds forced);
  void watchSignals();
  void watchTermination();

  std::chrono::seconds forced_;
  Context appCtx_;
  CancelFunc appCancel_;
  Context terminatorCtx_;
  CancelFunc terminatorCancel_;
  int pipe_[2] = {-1, -1}; // signal numbers written by the signal handler and RequestShutdown

  std::mutex mu_;                  // guards the fields below and the hand-over of a request
  bool shutdownRequested_ = false; // shutdown has begun
  bool sigChanClosed_ = false;     // the signal queue no longer takes requests
  std::thread signalWatcher_;
  std::thread terminator_;
  WaitGroup termWg_;
};

} // namespace agent
