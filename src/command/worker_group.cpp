/*
 * Runs each spawned function on its own thread and keeps a list of threads, each paired with a
 * shared finished flag. Spawn joins the finished threads under the lock before adding the new one,
 * and JoinAll takes the whole list out before joining.
 */
#include "command/worker_group.hpp"

namespace agent {

void WorkerGroup::Spawn(std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(mu_);
  // Reaping here keeps the list from growing with threads that have already ended.
  reapFinished();
  workers_.push_back({std::thread([fn = std::move(fn), finished] {
                        fn();
                        finished->store(true);
                      }),
                      finished});
}

void WorkerGroup::reapFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished->load()) {
      // The function has returned, so the join only waits for the thread's exit.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerGroup::JoinAll() {
  std::list<Worker> all;
  {
    std::lock_guard lk(mu_);
    // Joining outside the lock lets Spawn carry on meanwhile; threads spawned after the swap are
    // not waited for.
    all.swap(workers_);
  }
  for (auto& w : all)
    w.thread.join();
}

} // namespace agent
