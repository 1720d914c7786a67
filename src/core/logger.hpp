#pragma once
// The process-wide levelled, structured logger. One entry is one line:
//   [time \t] LEVEL \t message [\t {"key": value, ...}]
// Errors and above go to standard error; the configured level up to warn to standard output;
// the configured level and above to the rotated log file when a directory is given.
// Thread-safe: outputs serialise whole lines.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

#include "core/error.hpp"

namespace agent {

enum class Level : int8_t {
  Debug = -1,
  Info = 0,
  Warn = 1,
  Error = 2,
  DPanic = 3,
  Panic = 4,
  Fatal = 5
};

// Lower-case name ("debug", "info", ...).
std::string_view LevelName(Level l);

// One structured field. Holds views of its arguments: build it inside the logging call.
class LogField {
public:
  enum class Kind : uint8_t { Str, Int, Uint, Bool, Float, Dur, Raw };

  LogField(std::string_view key, std::string_view v) : key_(key), kind_(Kind::Str), s_(v) {}
  LogField(std::string_view key, const char* v) : key_(key), kind_(Kind::Str), s_(v) {}
  LogField(std::string_view key, const std::string& v) : key_(key), kind_(Kind::Str), s_(v) {}
  LogField(std::string_view key, bool v) : key_(key), kind_(Kind::Bool), i_(v) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  LogField(std::string_view key, I v)
      : key_(key), kind_(std::is_signed_v<I> ? Kind::Int : Kind::Uint),
        i_(static_cast<int64_t>(v)) {}
  LogField(std::string_view key, double v) : key_(key), kind_(Kind::Float), f_(v) {}
  template <class Rep, class Period>
  LogField(std::string_view key, std::chrono::duration<Rep, Period> d)
      : key_(key), kind_(Kind::Dur),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  // An error is written as its text.
  LogField(std::string_view key, const Error& e) : key_(key), kind_(Kind::Str), s_(e.Text()) {}

  // A value that is already JSON text.
  static LogField Json(std::string_view key, std::string_view json) {
    LogField f(key, json);
    f.kind_ = Kind::Raw;
    return f;
  }

  // Appends "key": value.
  void AppendTo(std::string& out) const;

private:
  std::string_view key_;
  Kind kind_;
  std::string_view s_;
  int64_t i_ = 0;
  double f_ = 0;
};

// Where finished lines go. The default core writes to the standard streams and the log file.
class LogCore {
public:
  virtual ~LogCore() = default;
  virtual void Write(Level level, std::string_view line) = 0;
  virtual Error Sync() { return Error(); }
  Level level() const { return level_; }
  bool timed() const { return timed_; }

protected:
  LogCore(Level level, bool timed) : level_(level), timed_(timed) {}

private:
  Level level_;
  bool timed_;
};

class Logger {
public:
  // A logger on the process-wide core at the time of the call.
  Logger();
  explicit Logger(std::shared_ptr<LogCore> core, std::string fields = {})
      : core_(std::move(core)), fields_(std::move(fields)) {}

  bool Enabled(Level l) const { return l >= core_->level(); }

  // Logs an entry with fields: log.Info("server started", {{"port", 8443}, {"secure", true}}).
  void Log(Level l, std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    if (Enabled(l)) write(l, msg, fields.begin(), fields.size());
  }
  void Debug(std::string_view msg, std::initializer_list<LogField> f = {}) const {
    Log(Level::Debug, msg, f);
  }
  void Info(std::string_view msg, std::initializer_list<LogField> f = {}) const {
    Log(Level::Info, msg, f);
  }
  void Warn(std::string_view msg, std::initializer_list<LogField> f = {}) const {
    Log(Level::Warn, msg, f);
  }
  void Error(std::string_view msg, std::initializer_list<LogField> f = {}) const {
    Log(Level::Error, msg, f);
  }

  // The formatting forms: the message is built only when the level is enabled.
  template <class... A> void Debugf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Debug))
      write(Level::Debug, fmt::format(f, std::forward<A>(a)...), nullptr, 0);
  }
  template <class... A> void Infof(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Info)) write(Level::Info, fmt::format(f, std::forward<A>(a)...), nullptr, 0);
  }
  template <class... A> void Warnf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Warn)) write(Level::Warn, fmt::format(f, std::forward<A>(a)...), nullptr, 0);
  }
  template <class... A> void Errorf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Error))
      write(Level::Error, fmt::format(f, std::forward<A>(a)...), nullptr, 0);
  }

  // A child that adds the given fields to every entry, after this logger's own.
  Logger With(std::initializer_list<LogField> fields) const;

  ::agent::Error Sync() const { return core_->Sync(); }
  const std::shared_ptr<LogCore>& core() const { return core_; }

private:
  void write(Level l, std::string_view msg, const LogField* fields, size_t n) const;

  std::shared_ptr<LogCore> core_;
  std::string fields_; // encoded fields of this logger, "k": v, "k2": v2
};

// Parses a level name as the "log" flag takes it; nullopt-like false when unknown.
bool ParseLevel(std::string_view text, Level& out);

// Sets up the process-wide logger from the log level flag, log directory and console flag and
// returns it. An unknown level prints "invalid log level <v>, using info" (no line end).
Logger SetUpLogger(std::string_view levelFlag, const std::string& logDir, bool console);

// Replaces the process-wide core (tests install capturing cores this way).
void SetGlobalLogCore(std::shared_ptr<LogCore> core);

// The process-wide logger for an empty name, else a child with the field "src".
Logger GetLogger(std::string_view name);

// Writes one info entry with the process's run-time figures, then flushes the logger.
::agent::Error LogStats();
// Writes the stacks of all threads to standard output, framed by "*** " and "*** end" lines.
void PrintStack();

} // namespace agent
