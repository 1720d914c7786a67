/*
 * Implements the cancellation state shared by Context, CancelFunc and CallbackHandle. Each State
 * holds a done flag, the error and a map of done-callbacks; cancel sets them once and runs the
 * callbacks outside the lock. A child is linked to its parent through a callback on the parent
 * that cancels the child with the parent's error, and the child keeps that registration in
 * parentLink so it is dropped when the child finishes. Deadlines are enforced by one process-wide
 * thread holding weak references, so a context freed before its deadline is skipped.
 */
#include "core/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace agent {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;                                       // guarded by mu
  std::map<uint64_t, std::function<void()>> calls; // guarded by mu
  uint64_t nextId = 1;                             // guarded by mu
  std::optional<Clock::time_point> deadline;       // fixed at creation
  CallbackHandle parentLink;                       // guarded by mu

  void cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> toRun;
    CallbackHandle link;
    {
      std::lock_guard lk(mu);
      // Only the first cancel counts; a deadline firing after an explicit cancel keeps the first
      // error.
      if (done.load()) return;
      err = why;
      done.store(true);
      toRun.swap(calls);
      link = std::move(parentLink);
    }
    cv.notify_all();
    // Unregisters this context from its parent after mu is released, so this lock and the parent's
    // are never held together here.
    link.reset();
    // Callbacks run outside the lock, so one may call Done or Err on this context; they run in
    // registration order.
    for (auto& [id, fn] : toRun)
      fn();
  }
};

namespace {

// One thread that cancels contexts when their deadline passes. It lives for the whole process.
class DeadlineScheduler {
public:
  static DeadlineScheduler& instance() {
    static DeadlineScheduler s;
    return s;
  }
  void add(Clock::time_point t, const std::shared_ptr<Context::State>& s) {
    {
      std::lock_guard lk(mu_);
      // The thread is started lazily with the first deadline.
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
      pending_.emplace(t, s);
    }
    cv_.notify_all();
  }
  ~DeadlineScheduler() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (pending_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = pending_.begin();
      // pending_ is ordered by time, so only the earliest entry needs checking; an earlier entry
      // added meanwhile wakes this wait through the notify in add.
      if (it->first > Clock::now()) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto weak = it->second;
      pending_.erase(it);
      // The lock is released while cancelling so that callbacks can call add for new deadlines.
      lk.unlock();
      if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> pending_; // guarded by mu_
  bool stop_ = false;                                                       // guarded by mu_
  std::thread thread_;
};

} // namespace

Context::CallbackHandle& Context::CallbackHandle::operator=(CallbackHandle&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::CallbackHandle::reset() {
  if (state_) {
    std::lock_guard lk(state_->mu);
    // Erasing an id that is no longer there does nothing, for example after cancel has already
    // swapped the map out.
    state_->calls.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

bool Context::Done() const { return state_ && state_->done.load(); }

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

void Context::Wait() const {
  if (!state_) {
    // Never done: block for good, as waiting on a background context does.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done.load(); });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, t, [&] { return state_->done.load(); });
}

Context::CallbackHandle Context::OnDone(std::function<void()> fn) const {
  // The background context is never done, so an empty handle has nothing to unregister.
  if (!state_) return {};
  {
    std::lock_guard lk(state_->mu);
    if (!state_->done.load()) {
      uint64_t id = state_->nextId++;
      state_->calls.emplace(id, std::move(fn));
      return CallbackHandle(state_, id);
    }
  }
  // The context is already done, so fn runs now, after the lock is released, and the empty handle
  // has nothing to remove.
  fn();
  return {};
}

void CancelFunc::operator()() const {
  if (state_) state_->cancel(ErrContextCanceled());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  if (parent.state_) {
    // The child copies the parent's deadline as a value only; the parent's own scheduler entry
    // cancels the child through the link.
    s->deadline = parent.state_->deadline;
    std::weak_ptr<Context::State> weak = s;
    // Holds the child weakly so the parent does not keep a dropped child alive; it reads the
    // parent's error under the parent's lock and passes it on, so the child of a timed-out context
    // reports ErrDeadlineExceeded.
    auto link = parent.OnDone([weak, p = parent.state_] {
      if (auto c = weak.lock()) {
        Error why;
        {
          std::lock_guard lk(p->mu);
          why = p->err;
        }
        c->cancel(why);
      }
    });
    std::lock_guard lk(s->mu);
    // A child already cancelled through the link does not store it, so nothing keeps pointing at
    // the parent afterwards.
    if (!s->done.load()) s->parentLink = std::move(link);
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.state_;
  // Only a tighter deadline changes anything: if the parent's deadline is 5 s away, asking for 10
  // s keeps 5 s and schedules nothing, because the parent's cancel reaches the child.
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    // A deadline that has already passed cancels at once, without the scheduler.
    if (deadline <= Clock::now())
      s->cancel(ErrDeadlineExceeded());
    else
      DeadlineScheduler::instance().add(deadline, s);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

} // namespace agent
