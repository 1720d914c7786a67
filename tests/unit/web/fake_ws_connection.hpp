#pragma once
// A WebSocket connection in memory: records the frames written to it, hands out messages pushed
// by the test, and can hold or fail writes. Close (by either side) ends a blocked Read and a
// held write, as closing a real socket does. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "web/ws_connection.hpp"

namespace agent::web::fakes {

class FakeWsConnection : public WsConnection {
public:
  struct CloseFrame {
    int code = 0;
    std::string reason;
  };

  explicit FakeWsConnection(std::string remote = "192.0.2.7:50123") : remote_(std::move(remote)) {}

  Error WriteText(const std::string& text) override {
    std::unique_lock lk(mu_);
    writeCalls_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !holdWrites_ || closed_; });
    if (closed_) return Error::New("use of closed network connection");
    if (failWrites_) return Error::New("broken pipe");
    frames_.push_back(text);
    cv_.notify_all();
    return Error();
  }

  Result<std::string> Read() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !incoming_.empty() || closed_; });
    if (!incoming_.empty()) {
      std::string m = std::move(incoming_.front());
      incoming_.pop_front();
      return m;
    }
    return Error::New("websocket: close 1006 (abnormal closure)");
  }

  Error WriteClose(int code, const std::string& reason, std::chrono::milliseconds) override {
    std::lock_guard lk(mu_);
    if (closed_) return Error::New("use of closed network connection");
    closes_.push_back({code, reason});
    return Error();
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::string RemoteAddress() const override { return remote_; }

  // Test controls and observations.
  void Push(std::string message) {
    {
      std::lock_guard lk(mu_);
      incoming_.push_back(std::move(message));
    }
    cv_.notify_all();
  }
  // While held, WriteText blocks until released or the connection is closed.
  void HoldWrites(bool hold) {
    {
      std::lock_guard lk(mu_);
      holdWrites_ = hold;
    }
    cv_.notify_all();
  }
  void FailWrites(bool fail) {
    std::lock_guard lk(mu_);
    failWrites_ = fail;
  }
  std::vector<std::string> Frames() const {
    std::lock_guard lk(mu_);
    return frames_;
  }
  std::vector<CloseFrame> Closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }
  size_t WriteCalls() const {
    std::lock_guard lk(mu_);
    return writeCalls_;
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

private:
  const std::string remote_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> incoming_; // guarded by mu_
  std::vector<std::string> frames_;  // guarded by mu_
  std::vector<CloseFrame> closes_;   // guarded by mu_
  size_t writeCalls_ = 0;            // guarded by mu_
  bool holdWrites_ = false;          // guarded by mu_
  bool failWrites_ = false;          // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

} // namespace agent::web::fakes
