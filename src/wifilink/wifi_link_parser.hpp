#pragma once
// Reading of the Wi-Fi link report that the link script prints (the text of `iw dev <if> link`,
// optionally followed by `iw dev <if> info`): eight expressions, each searched once over the
// whole report.
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "core/result.hpp"
#include "model/wifi_link.hpp"

namespace agent {

// The compiled expressions of the report. Immutable once built; safe to share between threads.
struct WifiRegexSet {
  std::unique_ptr<RE2> mac;       // group mac
  std::unique_ptr<RE2> ssid;      // group ssid
  std::unique_ptr<RE2> freqSig;   // groups freq, signal
  std::unique_ptr<RE2> chanWidth; // groups chan, width
  std::unique_ptr<RE2> tx;        // groups info, rate
  std::unique_ptr<RE2> rx;        // groups info, rate
  std::unique_ptr<RE2> txMcs;     // group mcs
  std::unique_ptr<RE2> rxMcs;     // group mcs
};

// Compiles the eight expressions. Error: "regex compilation failed".
Result<std::shared_ptr<const WifiRegexSet>> NewWifiRegexSet();

// Fills the link fields of a reading from a report: the state is "ok" when a peer address is
// found, else "down" with every other field left at its zero value. Ts and Interface are left to
// the caller.
void ParseWifiLinkReport(const WifiRegexSet& re, std::string_view report, WifiLinkData& link);

} // namespace agent
