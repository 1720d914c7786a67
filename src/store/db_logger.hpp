#pragma once
// Routes the database layer's own messages and statement traces into a named logger.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/logger.hpp"

namespace agent {

// Extra fields for a log entry, for callers that carry request-scoped values.
using ContextFn = std::function<std::vector<std::pair<std::string, std::string>>()>;

// A copyable log adapter. LogLevel: 1 silent, 2 error, 3 warn, 4 info.
class DbLogger {
public:
  Logger Log;
  int LogLevel = 4;
  std::chrono::milliseconds SlowThreshold{100};
  bool SkipCallerLookup = false;
  bool IgnoreRecordNotFoundError = false;
  bool SkipTrace = true;
  ContextFn Context;

  // A copy with another level.
  DbLogger LogMode(int level) const;

  // Already formatted messages at debug (Info), warn and error level, each only when LogLevel
  // reaches it.
  void Info(const std::string& msg) const;
  void Warn(const std::string& msg) const;
  void Error(const std::string& msg) const;

  // A statement's outcome: nothing when tracing is off; otherwise an error entry for a failure, a
  // warning for a slow statement, or a debug entry. sql yields the text and the row count.
  void Trace(std::chrono::steady_clock::time_point begin,
             const std::function<std::pair<std::string, int64_t>()>& sql,
             const ::agent::Error& err) const;

  // Installs this adapter for messages that belong to no database.
  void SetAsDefault() const;
};

// An adapter for the named logger, its level following the logger's: debug or info 4, warn 3,
// error and above 2; tracing off.
DbLogger NewDbLogger(const Logger& log);

// The adapter installed by SetAsDefault (a silent one before any).
DbLogger DefaultDbLogger();

} // namespace agent
