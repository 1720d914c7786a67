/*
 * Compiles the link report expressions and fills a reading from them. Six patterns are constants,
 * and the two bit-rate templates are each expanded for transmit and receive. ParseWifiLinkReport
 * first looks for the peer address, which decides the state; every other field is then searched
 * for on its own, unreadable numbers become 0, and an MCS index that is absent or unreadable stays
 * empty.
 */
#include "wifi_link_parser.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "core/utils.hpp"

namespace agent {
namespace {

constexpr const char* kMacExpr = "[\\S. ]*Connected to (?P<mac>..:..:..:..:..:..)";
constexpr const char* kSsidExpr = "[\\S. ]*SSID: (?P<ssid>.*)";
// freq and signal come from one match and may sit on different lines; the signal must be negative,
// so a report with a frequency but no negative signal yields neither.
constexpr const char* kFreqSigExpr =
    "[\\S. ]*freq: (?P<freq>\\d+)[\\s\\S]*signal: (?P<signal>-\\d+)";
constexpr const char* kChanWidthExpr =
    "[\\S. ]*channel (?P<chan>\\d+)[\\S. ]*width: (?P<width>\\d+)";
// The bit-rate templates; the first "#" becomes "t" (transmit) or "r" (receive).
constexpr const char* kRateTemplate = "[\\S .]*#x bitrate: *(?P<info>(?P<rate>\\d+.?\\d?).*)";
// The MCS index is taken from any "MCS n" later on the line, e.g. "VHT-MCS 9" gives 9.
constexpr const char* kMcsTemplate = "[\\S .]*#x bitrate: .*MCS (?P<mcs>\\d+)";

// Replaces only the first '#', e.g. "#x bitrate" becomes "tx bitrate"; a template without '#' is
// returned as it is.
std::string fromTemplate(std::string tmpl, char direction) {
  if (auto pos = tmpl.find('#'); pos != std::string::npos) tmpl[pos] = direction;
  return tmpl;
}

// A decimal integer as Go's strconv.Atoi reads it (optional sign, digits only).
std::optional<int64_t> parseInt(std::string_view text) {
  // from_chars rejects a leading '+', so it is dropped first: "+5" gives 5, while "-52" is read as
  // it stands.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing text fails the whole parse: "12a" and "5 " both give no value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

int64_t intOrZero(std::string_view text) { return parseInt(text).value_or(0); }

// A bit rate as printed (MBit/s), single precision, rounded to 2 decimals; 0 when unreadable.
double rateOrZero(std::string_view text) { return RoundParseFloat(text, 32, 2).valueOr(0); }

void readRate(const RE2& rate, const RE2& mcs, std::string_view report, double& value,
              std::string& info, std::optional<int64_t>& index) {
  // For "tx bitrate: 866.7 MBit/s VHT-MCS 9", rate is "866.7" and info is the whole tail from
  // "866.7".
  auto groups = MatchRegexMultiple(&rate, report, {"info", "rate"});
  value = rateOrZero(groups["rate"]);
  info = groups["info"];
  index = parseInt(MatchRegex(&mcs, report, "mcs"));
}

} // namespace

Result<std::shared_ptr<const WifiRegexSet>> NewWifiRegexSet() {
  auto set = std::make_shared<WifiRegexSet>();
  set->mac = CompileRegex(kMacExpr);
  set->ssid = CompileRegex(kSsidExpr);
  set->freqSig = CompileRegex(kFreqSigExpr);
  set->chanWidth = CompileRegex(kChanWidthExpr);
  set->tx = CompileRegex(fromTemplate(kRateTemplate, 't'));
  set->rx = CompileRegex(fromTemplate(kRateTemplate, 'r'));
  set->txMcs = CompileRegex(fromTemplate(kMcsTemplate, 't'));
  set->rxMcs = CompileRegex(fromTemplate(kMcsTemplate, 'r'));
  // A single failed compilation fails the whole set.
  for (const auto* re : {&set->mac, &set->ssid, &set->freqSig, &set->chanWidth, &set->tx, &set->rx,
                         &set->txMcs, &set->rxMcs})
    if (!*re) return Error::New("regex compilation failed");
  return std::shared_ptr<const WifiRegexSet>(std::move(set));
}

void ParseWifiLinkReport(const WifiRegexSet& re, std::string_view report, WifiLinkData& link) {
  std::string mac = MatchRegex(re.mac.get(), report, "mac");
  // An empty address means "down", and the remaining fields are left untouched.
  if (mac.empty()) {
    link.State = "down";
    return;
  }
  link.State = "ok";
  link.MAC = std::move(mac);
  link.SSID = MatchRegex(re.ssid.get(), report, "ssid");

  auto fs = MatchRegexMultiple(re.freqSig.get(), report, {"freq", "signal"});
  link.Frequency = intOrZero(fs["freq"]);
  link.RSSI = intOrZero(fs["signal"]);

  auto cw = MatchRegexMultiple(re.chanWidth.get(), report, {"chan", "width"});
  link.Channel = intOrZero(cw["chan"]);
  link.Width = intOrZero(cw["width"]);

  // The transmit and receive lines need separate expressions because only the direction letter
  // tells them apart.
  readRate(*re.tx, *re.txMcs, report, link.Tx, link.TxInfo, link.TxMCS);
  readRate(*re.rx, *re.rxMcs, report, link.Rx, link.RxInfo, link.RxMCS);
}

} // namespace agent
