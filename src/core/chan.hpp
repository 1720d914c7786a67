#pragma once
// Chan<T>: a bounded multi-producer queue, a handle whose copies share one queue.
// TrySend never blocks; Send and Recv can give way to a Context. Thread-safe.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.hpp"

namespace agent {

enum class RecvStatus { Value, Closed, Done, Timeout };

template <class T> class Chan {
public:
  explicit Chan(size_t capacity = 100) : s_(std::make_shared<State>()) { s_->cap = capacity; }

  // Queues v when there is room; false when full or closed.
  bool TrySend(T v) const {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed || s_->q.size() >= s_->cap) return false;
      s_->q.push_back(std::move(v));
    }
    s_->cv.notify_all();
    return true;
  }

  // Waits for room; false when the queue is closed or ctx is done first.
  bool Send(const Context& ctx, T v) const {
    auto wake = ctx.OnDone([s = s_] { notify(s); });
    {
      std::unique_lock lk(s_->mu);
      s_->cv.wait(lk, [&] { return s_->closed || ctx.Done() || s_->q.size() < s_->cap; });
      if (s_->closed || s_->q.size() >= s_->cap) return false;
      s_->q.push_back(std::move(v));
    }
    s_->cv.notify_all();
    return true;
  }

  // Waits for a value; nullopt once the queue is closed and drained.
  std::optional<T> Recv() const {
    T out;
    if (Recv(Context(), out) == RecvStatus::Value) return out; // moved implicitly
    return std::nullopt;
  }

  // Waits for a value, the end of the queue or the end of ctx (values already queued come first).
  RecvStatus Recv(const Context& ctx, T& out) const { return recvUntil(ctx, std::nullopt, out); }
  // As Recv, giving up with Timeout at the given time.
  RecvStatus RecvUntil(const Context& ctx, Clock::time_point until, T& out) const {
    return recvUntil(ctx, until, out);
  }

  std::optional<T> TryRecv() const {
    std::optional<T> out;
    {
      std::lock_guard lk(s_->mu);
      if (s_->q.empty()) return std::nullopt;
      out.emplace(std::move(s_->q.front()));
      s_->q.pop_front();
    }
    s_->cv.notify_all();
    return out;
  }

  // Closes the queue; later sends fail, readers drain what is left. Idempotent.
  void Close() const {
    {
      std::lock_guard lk(s_->mu);
      s_->closed = true;
    }
    s_->cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }
  size_t Size() const {
    std::lock_guard lk(s_->mu);
    return s_->q.size();
  }
  size_t Capacity() const { return s_->cap; }
  bool SameAs(const Chan& o) const { return s_ == o.s_; }

private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> q; // guarded by mu
    size_t cap = 0;
    bool closed = false; // guarded by mu
  };
  static void notify(const std::shared_ptr<State>& s) {
    { std::lock_guard lk(s->mu); }
    s->cv.notify_all();
  }
  RecvStatus recvUntil(const Context& ctx, std::optional<Clock::time_point> until, T& out) const {
    auto wake = ctx.OnDone([s = s_] { notify(s); });
    std::unique_lock lk(s_->mu);
    auto ready = [&] { return !s_->q.empty() || s_->closed || ctx.Done(); };
    if (until) {
      if (!s_->cv.wait_until(lk, *until, ready)) return RecvStatus::Timeout;
    } else {
      s_->cv.wait(lk, ready);
    }
    if (!s_->q.empty()) {
      out = std::move(s_->q.front());
      s_->q.pop_front();
      lk.unlock();
      s_->cv.notify_all();
      return RecvStatus::Value;
    }
    return s_->closed ? RecvStatus::Closed : RecvStatus::Done;
  }
  std::shared_ptr<State> s_;
};

// Counts running tasks; Wait blocks until the count is back to zero. Thread-safe.
class WaitGroup {
public:
  void Add(int n = 1) {
    std::lock_guard lk(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ <= 0; });
  }
  // True when the count reached zero before the time passed.
  bool WaitFor(Duration d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return count_ <= 0; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0; // guarded by mu_
};

} // namespace agent
