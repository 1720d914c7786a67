#include "measure/l3_runner.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/utils.hpp"
#include "measure/measure_utils.hpp"

namespace agent::measure {
namespace {

constexpr const char* kSummaryExpr =
    R"([\S\n\t\v .]*?(?P<sent>\d+).*transmitted.*?(?P<rec>\d+) received.*?(?P<lostPct>[\d.]+)%.*time (?P<time>\d+)([\S\n\t\v .]*?rtt.*?(?P<min>\d+\.\d+)\/(?P<avg>\d+\.\d+)\/(?P<max>\d+\.\d+)\/(?P<mdev>\d+\.\d+))?)";
constexpr const char* kReplyExpr =
    R"([\S\n\t\v .]*?icmp_seq=(?P<seq>\d+)(?:.*time=(?P<ms>\d+).?(?P<msf>\d*))?)";

const RE2& summaryRegex() {
  static const std::unique_ptr<RE2> re = CompileRegex(kSummaryExpr);
  return *re;
}
const RE2& replyRegex() {
  static const std::unique_ptr<RE2> re = CompileRegex(kReplyExpr);
  return *re;
}

// A decimal integer that fits in 32 bits; 0 when empty or unreadable.
int64_t readInt32(std::string_view s) {
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// A decimal number; 0 when empty or unreadable.
double readDouble(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// The whole part of a decimal number that fits in 32 bits, as the loss percentage is read; 0
// when empty, unreadable or out of that range.
int64_t readWholeInt32(std::string_view s) {
  const double v = readDouble(s);
  if (!(v >= 0 && v <= std::numeric_limits<int32_t>::max())) return 0;
  return static_cast<int64_t>(v);
}

// Mean absolute difference of consecutive non-zero reply times, in ms with 2 decimals.
double jitterFromReplies(std::string_view output, const Logger& log) {
  const RE2& re = replyRegex();
  const int msIdx = re.NamedCapturingGroups().at("ms");
  const int msfIdx = re.NamedCapturingGroups().at("msf");
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  int64_t prev = 0, sum = 0, count = 0;
  int64_t minV = std::numeric_limits<int64_t>::max(), maxV = 0;
  size_t pos = 0;
  while (pos <= output.size() &&
         re.Match(output, pos, output.size(), RE2::UNANCHORED, groups.data(), n)) {
    const re2::StringPiece whole = groups[0];
    const size_t end = static_cast<size_t>(whole.data() - output.data()) + whole.size();
    pos = whole.empty() ? end + 1 : end;
    const re2::StringPiece ms = groups[static_cast<size_t>(msIdx)];
    if (ms.data() == nullptr) continue;
    // A time that does not fit in 32 bits is no reply time of ping's; skipping it also keeps the
    // hundredths and their differences far from overflowing.
    int32_t whole_ms = 0;
    auto [p, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), whole_ms);
    if (ec != std::errc() || p != ms.data() + ms.size()) continue;
    const re2::StringPiece frac = groups[static_cast<size_t>(msfIdx)];
    int64_t hundredths = 0;
    if (frac.size() >= 1) hundredths += (frac[0] - '0') * 10;
    if (frac.size() >= 2) hundredths += frac[1] - '0';
    const int64_t t = int64_t{whole_ms} * 100 + hundredths;
    if (t == 0) continue;
    if (prev != 0) {
      const int64_t d = std::llabs(t - prev);
      sum += d;
      count++;
      minV = std::min(minV, d);
      maxV = std::max(maxV, d);
    }
    prev = t;
  }
  const double jitter = count == 0 ? 0 : RoundFloat(2, static_cast<double>(sum / count) / 100.0);
  if (log.Enabled(Level::Debug)) {
    const std::string source =
        fmt::format("min: {}, max: {}, avg: {}, sum: {}, count: {}", count ? minV : 0, maxV,
                    count ? sum / count : 0, sum, count);
    log.Debug("calculated jitter", {{"source", source}, {"jitter", jitter}});
  }
  return jitter;
}

Result<L3ResultData> parseResult(std::string_view output, const Logger& log) {
  try {
    static const std::vector<std::string> names = {"sent", "rec", "lostPct", "time",
                                                   "min",  "avg", "max",     "mdev"};
    const RE2& re = summaryRegex();
    // The summary's figures up to "time" lie on one line, the one holding "transmitted", so no
    // match can begin on an earlier line: matching from the first such line gives the same
    // groups as matching the whole output, without carrying every reply line through it.
    const size_t at = output.find("transmitted");
    if (at == std::string_view::npos) return Error::New("result data invalid");
    const size_t nl = output.rfind('\n', at);
    const std::string_view summary = output.substr(nl == std::string_view::npos ? 0 : nl + 1);
    // MatchRegexMultiple cannot tell "no match" from empty groups; the summary needs a match.
    if (!RE2::PartialMatch(summary, re)) return Error::New("result data invalid");
    auto g = MatchRegexMultiple(&re, summary, names);
    L3ResultData d;
    d.Sent = readInt32(g["sent"]);
    d.Rec = readInt32(g["rec"]);
    d.Time = readInt32(g["time"]);
    d.Lost = readWholeInt32(g["lostPct"]);
    d.Min = readDouble(g["min"]);
    d.Avg = readDouble(g["avg"]);
    d.Max = readDouble(g["max"]);
    d.Mdev = readDouble(g["mdev"]);
    d.Jitter = jitterFromReplies(output, log);
    return d;
  } catch (const std::exception& e) {
    return Error::New(fmt::format("data extraction failed: {}", e.what()));
  }
}

class L3Run final : public L3Runner {
public:
  L3Run(const L3Settings& settings, ProcessRunner& runner)
      : log_(GetLogger("L3RUN")), defaults_(settings), runner_(runner) {
    setupDefaults();
  }

  L3Result Run(const Context& ctx, const L3ExecConfig& cfg) override {
    if (!cfg.Parameters.Latency) return L3Result{};
    const auto args = L3CommandArgs(defaults_, cfg);
    const std::string line = JoinArgs(args);
    log_.Debug("l3 test starting", {{"args", line}});

    L3Result res;
    if (Error bad = CheckTargetAddress(cfg.Endpoint.Address)) {
      // Never handed to ping: it would read the address as an option.
      res.IP = cfg.Endpoint.Address;
      res.Message = fmt::format("failure: {}", bad.Text());
      return res;
    }
    const auto start = UnixMilliSecondAndTime();
    CommandOutput out = runner_.ExecCancellableCommand(ctx, args);
    const auto end = UnixMilliSecondAndTime();
    log_.Debug("l3 test completed",
               {{"sec", cfg.Parameters.LatencyDuration}, {"actual", end.Time - start.Time}});

    res.TsStart = start.UnixMilli;
    res.TsEnd = end.UnixMilli;
    res.IP = cfg.Endpoint.Address;
    if (!out.err) {
      auto parsed = parseResult(out.output, log_);
      if (parsed) {
        res.Data = *parsed;
        res.Success = true;
      } else {
        res.Message = parsed.error().Text();
      }
      return res;
    }
    if (Is(out.err, ErrCancelled())) {
      log_.Debug("l3 test cancelled");
      return L3Result{};
    }
    // ping exits non-zero when replies are missing; its summary is still worth reading.
    log_.Debug("l3 test failed", {{"error", out.err}});
    if (!out.output.empty()) {
      log_.Debug("l3 failure result", {{"data", out.output}});
      auto parsed = parseResult(out.output, log_);
      if (parsed) {
        log_.Debug("l3 failed test parse success");
        res.Data = *parsed;
        res.Success = true;
        return res;
      }
    }
    res.Message = fmt::format("failure: {}", out.err.Text());
    return res;
  }

private:
  void setupDefaults() {
    if (defaults_.TOS <= 0) {
      log_.Warn("no valid TOS specified", {{"default", 80}, {"provided", defaults_.TOS}});
      defaults_.TOS = 80;
    }
    if (defaults_.Size <= 0) {
      log_.Warn("no valid Size specified", {{"default", 800}, {"provided", defaults_.Size}});
      defaults_.Size = 800;
    }
    if (defaults_.Interval <= 0) {
      log_.Warn("no valid Interval specified",
                {{"default", 0.2}, {"provided", static_cast<double>(defaults_.Interval)}});
      defaults_.Interval = 0.2f;
    }
  }

  Logger log_;
  L3Settings defaults_; // read-only after construction
  ProcessRunner& runner_;
};

} // namespace

std::vector<std::string> L3CommandArgs(const L3Settings& defaults, const L3ExecConfig& cfg) {
  std::vector<std::string> args = {"ping", cfg.Endpoint.Address, "-n"};
  if (cfg.IgnoreResult) args.push_back("-q");
  args.insert(args.end(), {"-w", std::to_string(cfg.Parameters.LatencyDuration), "-s",
                           std::to_string(defaults.Size)});
  if (auto tos = ReadDecimalInRange(cfg.Parameters.L3TOS, 0, 254)) {
    args.insert(args.end(), {"-Q", std::to_string(*tos)});
  }
  if (!cfg.Interface.empty()) args.insert(args.end(), {"-I", cfg.Interface});
  args.insert(args.end(), {"-i", fmt::format("{:.2f}", static_cast<double>(defaults.Interval))});
  return args;
}

Result<L3ResultData> ParsePingOutput(std::string_view output) {
  static const Logger log = GetLogger("L3RUN");
  return parseResult(output, log);
}

Result<std::shared_ptr<L3Runner>> CreateL3Runner(const AppState& state, ProcessRunner& runner) {
  return std::shared_ptr<L3Runner>(std::make_shared<L3Run>(state.Settings.Analysis.L3, runner));
}

} // namespace agent::measure
