/*
 * Filters database log output by LogLevel and adds any Context fields through withContext. The
 * default adapter lives in a function-local static guarded by defaultMu. It is silent (level 1)
 * until SetAsDefault copies an adapter into it.
 */
#include "store/db_logger.hpp"

#include <mutex>

namespace agent {
namespace {

std::mutex defaultMu;
DbLogger& defaultSlot() {
  static DbLogger silent = [] {
    DbLogger l;
    l.LogLevel = 1;
    return l;
  }();
  return silent;
}

} // namespace

DbLogger DbLogger::LogMode(int level) const {
  DbLogger copy = *this;
  copy.LogLevel = level;
  return copy;
}

namespace {

Logger withContext(const DbLogger& l) {
  Logger log = l.Log;
  if (l.Context)
    for (const auto& [k, v] : l.Context())
      log = log.With({{k, v}});
  return log;
}

} // namespace

void DbLogger::Info(const std::string& msg) const {
  // Messages from Info are written at debug level, not info.
  if (LogLevel >= 4) withContext(*this).Debug(msg);
}

void DbLogger::Warn(const std::string& msg) const {
  if (LogLevel >= 3) withContext(*this).Warn(msg);
}

void DbLogger::Error(const std::string& msg) const {
  if (LogLevel >= 2) withContext(*this).Error(msg);
}

void DbLogger::Trace(std::chrono::steady_clock::time_point begin,
                     const std::function<std::pair<std::string, int64_t>()>& sql,
                     const ::agent::Error& err) const {
  if (LogLevel <= 0 || SkipTrace) return;
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  const Logger log = withContext(*this);
  // Branches are tried in order: error, then slow warning, then debug, and sql runs only when an
  // entry is written. At level 3 with a 100 ms threshold, a 150 ms statement gives a warning and a
  // 50 ms one gives nothing. A not-found error that is set to be ignored falls through to the
  // later branches.
  if (err && LogLevel >= 2 && !(IgnoreRecordNotFoundError && Is(err, ErrNotFound()))) {
    auto [text, rows] = sql();
    log.Error("trace", {{"error", err}, {"elapsed", elapsed}, {"rows", rows}, {"sql", text}});
  } else if (SlowThreshold.count() != 0 && elapsed > SlowThreshold && LogLevel >= 3) {
    auto [text, rows] = sql();
    log.Warn("trace", {{"elapsed", elapsed}, {"rows", rows}, {"sql", text}});
  } else if (LogLevel >= 4) {
    auto [text, rows] = sql();
    log.Debug("trace", {{"elapsed", elapsed}, {"rows", rows}, {"sql", text}});
  }
}

void DbLogger::SetAsDefault() const {
  std::lock_guard lk(defaultMu);
  defaultSlot() = *this;
}

DbLogger DefaultDbLogger() {
  std::lock_guard lk(defaultMu);
  return defaultSlot();
}

DbLogger NewDbLogger(const Logger& log) {
  DbLogger l;
  l.Log = log;
  // Info enabled gives 4, Warn enabled gives 3, and anything higher gives 2, so an adapter made
  // here is never silent.
  if (log.Enabled(Level::Info))
    l.LogLevel = 4;
  else if (log.Enabled(Level::Warn))
    l.LogLevel = 3;
  else
    l.LogLevel = 2;
  return l;
}

} // namespace agent
