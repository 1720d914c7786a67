/*
 * Builds log entries into single lines and sends them to the process-wide core. A Logger captures
 * the current core when it is built and carries its own pre-encoded fields. write adds the time,
 * the upper-case level, the message and the fields, then hands the line to the core. StdCore
 * routes each line by level to standard error, standard output and the rotating file.
 */
#include "core/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/duration.hpp"
#include "core/rotating_file.hpp"

namespace agent {

namespace {

constexpr size_t kLogFileMaxBytes = 10 * 1024 * 1024;
constexpr int kLogFileMaxBackups = 5;

// The length of the well-formed UTF-8 sequence at the start of s (first byte 0x80 or above),
// or 0 when it is malformed, overlong, a surrogate or beyond U+10FFFF.
size_t utf8SequenceLength(std::string_view s) {
  // Reached only for first bytes of 0x80 and above; an ASCII first byte gives 0 here.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char c = byte(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && byte(1) >= 0xA0) return 0; // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && byte(1) >= 0x90) return 0; // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Unlike EncodeJson's escaping, this leaves '<', '>' and '&' as they are. Only quotes,
// backslashes, control bytes and malformed UTF-8 are escaped.
void appendJsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20) {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (size_t n = utf8SequenceLength(s.substr(i)); n > 0) {
        out.append(s.data() + i, n);
        // Skips the rest of the sequence; the loop's own increment covers the last byte.
        i += n - 1;
      } else {
        // Bytes that are not UTF-8 would make the line invalid JSON.
        out += "\\ufffd";
      }
    }
  }
  out += '"';
}

void appendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    // NaN and the infinities are quoted so the field block stays valid JSON.
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    char buf[400];
    // Fixed notation never uses an exponent: 1e21 becomes "1" followed by twenty-one zeros, and
    // 1e-7 becomes "0.0000001".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

void writeAll(int fd, std::string_view data) {
  // Partial writes continue from where they stopped and interrupted writes are retried; any other
  // failure drops the rest of the line.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The standard streams and, when a directory is given, the rotated file. Standard error takes
// every entry of level error and above whatever the configured level, so the core admits
// entries from the lower of the two and routes each output by its own threshold.
class StdCore : public LogCore {
public:
  StdCore(Level level, bool timed, std::unique_ptr<RotatingFile> file)
      : LogCore(std::min(level, Level::Error), timed), configured_(level), file_(std::move(file)) {}

  void Write(Level l, std::string_view line) override {
    // Each stream has its own mutex, so lines written through this core are not interleaved on
    // that stream.
    if (l >= Level::Error) {
      std::lock_guard lk(errMu_);
      writeAll(2, line);
    } else if (l >= configured_) {
      std::lock_guard lk(outMu_);
      writeAll(1, line);
    }
    if (file_ && l >= configured_) file_->Write(line);
  }

  Error Sync() override { return file_ ? file_->Sync() : Error(); }

private:
  const Level configured_;
  std::mutex outMu_; // serialises writes to standard output
  std::mutex errMu_; // serialises writes to standard error
  std::unique_ptr<RotatingFile> file_;
};

std::mutex globalMu; // guards the process-wide core pointer
// Never destroyed: threads still logging while the process exits must not see a dead core.
std::shared_ptr<LogCore>& globalCore() {
  // Allocated once and never freed. The default core admits info and above, untimed, with no file.
  static auto* core =
      new std::shared_ptr<LogCore>(std::make_shared<StdCore>(Level::Info, false, nullptr));
  return *core;
}

std::shared_ptr<LogCore> currentCore() {
  // The shared pointer is copied under the lock, so a concurrent SetGlobalLogCore cannot release
  // the core while it is being taken.
  std::lock_guard lk(globalMu);
  return globalCore();
}

} // namespace

std::string_view LevelName(Level l) {
  switch (l) {
  case Level::Debug:
    return "debug";
  case Level::Info:
    return "info";
  case Level::Warn:
    return "warn";
  case Level::Error:
    return "error";
  case Level::DPanic:
    return "dpanic";
  case Level::Panic:
    return "panic";
  case Level::Fatal:
    return "fatal";
  }
  return "info";
}

bool ParseLevel(std::string_view text, Level& out) {
  static const struct {
    const char* lower;
    const char* upper;
    Level level;
  } names[] = {{"debug", "DEBUG", Level::Debug},    {"info", "INFO", Level::Info},
               {"warn", "WARN", Level::Warn},       {"error", "ERROR", Level::Error},
               {"dpanic", "DPANIC", Level::DPanic}, {"panic", "PANIC", Level::Panic},
               {"fatal", "FATAL", Level::Fatal}};
  // An empty flag means info. Names match only in all lower or all upper case, so "Info" is
  // rejected.
  if (text.empty()) {
    out = Level::Info;
    return true;
  }
  for (const auto& n : names) {
    if (text == n.lower || text == n.upper) {
      out = n.level;
      return true;
    }
  }
  return false;
}

void LogField::AppendTo(std::string& out) const {
  appendJsonString(out, key_);
  out += ": ";
  switch (kind_) {
  case Kind::Str:
    appendJsonString(out, s_);
    break;
  case Kind::Raw:
    out += s_;
    break;
  case Kind::Int:
    out += std::to_string(i_);
    break;
  case Kind::Uint:
    // The unsigned value was stored by conversion to int64; converting back gives the original
    // number.
    out += std::to_string(static_cast<uint64_t>(i_));
    break;
  case Kind::Bool:
    out += i_ ? "true" : "false";
    break;
  case Kind::Float:
    appendFloat(out, f_);
    break;
  case Kind::Dur:
    appendJsonString(out, FormatDuration(std::chrono::nanoseconds(i_)));
    break;
  }
}

// A logger built before SetGlobalLogCore keeps writing to the old core.
Logger::Logger() : core_(currentCore()) {}

Logger Logger::With(std::initializer_list<LogField> fields) const {
  // Fields are encoded once here, so each entry only copies fields_. A child's fields follow its
  // parent's, separated by ", ".
  std::string enc = fields_;
  for (const auto& f : fields) {
    if (!enc.empty()) enc += ", ";
    f.AppendTo(enc);
  }
  return Logger(core_, std::move(enc));
}

void Logger::write(Level l, std::string_view msg, const LogField* fields, size_t n) const {
  std::string line;
  line.reserve(128 + msg.size() + fields_.size());
  if (core_->timed()) {
    auto now = std::chrono::system_clock::now();
    int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tmv;
    // The time is UTC with milliseconds, formatted as %Y-%m-%dT%H:%M:%S.mmmZ and followed by a
    // tab.
    gmtime_r(&secs, &tmv);
    char buf[40];
    size_t len = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv);
    snprintf(buf + len, sizeof buf - len, ".%03dZ\t", static_cast<int>(ms % 1000));
    line += buf;
  }
  std::string_view name = LevelName(l);
  // Every level name is lower-case letters only, so the shift gives "INFO", "DPANIC" and so on.
  for (char c : name)
    line += static_cast<char>(c - 'a' + 'A');
  line += '\t';
  line += msg;
  if (!fields_.empty() || n > 0) {
    line += "\t{";
    line += fields_;
    for (size_t i = 0; i < n; i++) {
      // With no logger fields and two call fields, the block is {"a": 1, "b": 2}.
      if (i > 0 || !fields_.empty()) line += ", ";
      fields[i].AppendTo(line);
    }
    line += '}';
  }
  line += '\n';
  core_->Write(l, line);
}

Logger SetUpLogger(std::string_view levelFlag, const std::string& logDir, bool console) {
  Level level;
  if (!ParseLevel(levelFlag, level)) {
    std::string warn = "invalid log level " + std::string(levelFlag) + ", using info";
    // Flushing stdio first keeps earlier buffered output ahead of this raw write to descriptor 1.
    fflush(stdout);
    writeAll(1, warn);
    level = Level::Info;
  }
  std::unique_ptr<RotatingFile> file;
  if (!logDir.empty()) {
    file = std::make_unique<RotatingFile>((std::filesystem::path(logDir) / "app.log").string(),
                                          kLogFileMaxBytes, kLogFileMaxBackups);
    (void)file->Rotate(); // every run begins a new file; a failure here is not fatal
  }
  // console decides whether entries carry a timestamp.
  SetGlobalLogCore(std::make_shared<StdCore>(level, console, std::move(file)));
  Logger root;
  // This entry is written only when info is enabled; at warn or above it is filtered out.
  root.Info("logger setup", {{"level", LevelName(level)}});
  return root;
}

void SetGlobalLogCore(std::shared_ptr<LogCore> core) {
  std::lock_guard lk(globalMu);
  globalCore() = std::move(core);
}

Logger GetLogger(std::string_view name) {
  Logger root;
  if (name.empty()) return root;
  return root.With({{"src", name}});
}

} // namespace agent
