#pragma once
// A log core that keeps every line, installed as the process-wide core for one test.
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.hpp"

namespace agent::test {

class CaptureCore : public LogCore {
public:
  explicit CaptureCore(Level level = Level::Debug, bool timed = false) : LogCore(level, timed) {}
  void Write(Level, std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // All lines joined, for substring checks.
  std::string Text() const {
    std::string all;
    for (const auto& l : Lines())
      all += l;
    return all;
  }
  // Number of lines containing text.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) n++;
    return n;
  }

private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a CaptureCore for the lifetime of the object and restores the previous core afterwards.
class LogCapture {
public:
  explicit LogCapture(Level level = Level::Debug)
      : previous_(Logger().core()), core_(std::make_shared<CaptureCore>(level)) {
    SetGlobalLogCore(core_);
  }
  ~LogCapture() { SetGlobalLogCore(previous_); }
  CaptureCore& operator*() const { return *core_; }
  CaptureCore* operator->() const { return core_.get(); }
  std::shared_ptr<CaptureCore> core() const { return core_; }

private:
  std::shared_ptr<LogCore> previous_;
  std::shared_ptr<CaptureCore> core_;
};

} // namespace agent::test
