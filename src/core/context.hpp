#pragma once
// Context: cancellation, optionally with a deadline, that children derive from a parent.
// A handle: copies share one state. Thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.hpp"

namespace agent {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Context {
public:
  struct State;

  // Unregisters a done-callback when destroyed or reset.
  class CallbackHandle {
  public:
    CallbackHandle() = default;
    CallbackHandle(std::shared_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
    CallbackHandle(CallbackHandle&& o) noexcept { *this = std::move(o); }
    CallbackHandle& operator=(CallbackHandle&& o) noexcept;
    CallbackHandle(const CallbackHandle&) = delete;
    CallbackHandle& operator=(const CallbackHandle&) = delete;
    ~CallbackHandle() { reset(); }
    void reset();

  private:
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // The background context: never done.
  Context() = default;
  static Context Background() { return Context(); }

  bool Done() const;
  // Nil while running; ErrContextCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or the time has passed; true when done.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn once when the context becomes done, on the cancelling thread; at once (on this
  // thread) when it is done already. fn must not block. Never called for the background context.
  [[nodiscard]] CallbackHandle OnDone(std::function<void()> fn) const;

private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Cancels its context (and every context derived from it). Idempotent, callable from any thread.
class CancelFunc {
public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return state_ != nullptr; }

private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

} // namespace agent
