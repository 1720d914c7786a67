#pragma once
// Parts of the HTTP engine that need no network headers, so that tests can reach them directly.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace agent::web::detail {

// Threads for work that may block (request handlers, WebSocket sessions). A job starts at once
// on an idle thread or on a new one, up to maxThreads; beyond that, jobs wait in order. A
// thread that stays idle for idleTime ends. Thread-safe. The destructor runs the jobs already
// submitted to their end and joins every thread.
class WorkerPool {
public:
  using Job = std::function<void()>;

  WorkerPool(size_t maxThreads, std::chrono::milliseconds idleTime);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Job job);
  // Threads alive now (busy or idle).
  size_t Threads() const;

private:
  void run(std::list<std::thread>::iterator self);
  void joinFinished();

  const size_t maxThreads_;
  const std::chrono::milliseconds idleTime_;

  mutable std::mutex mu_;             // guards everything below
  std::condition_variable cv_;        // a job was queued, or the pool is stopping
  std::deque<Job> jobs_;              // submitted, not yet taken
  std::list<std::thread> threads_;    // alive
  std::vector<std::thread> finished_; // ended after idling, still to be joined
  size_t idle_ = 0;                   // threads waiting for a job
  bool stopping_ = false;
};

// Percent-decodes a request path. Empty when an escape is malformed or decodes to a NUL byte.
std::optional<std::string> DecodePath(std::string_view path);

} // namespace agent::web::detail
