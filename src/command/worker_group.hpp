#pragma once
// The threads of running commands: each command's worker runs on a thread of its own that the
// group owns; threads that have finished are joined when the next one starts, and JoinAll waits
// for the rest. Thread-safe.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace agent {

class WorkerGroup {
public:
  WorkerGroup() = default;
  ~WorkerGroup() { JoinAll(); }
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Starts fn on a new thread.
  void Spawn(std::function<void()> fn);
  // Waits for every thread started so far.
  void JoinAll();

private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Joins the threads whose function has returned; called with mu_ held.
  void reapFinished();

  std::mutex mu_;
  std::list<Worker> workers_; // guarded by mu_
};

} // namespace agent
