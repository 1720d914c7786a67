#pragma once
// The Wi-Fi scan's records and the reading of the scan script's output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "core/record.hpp"

namespace agent {

// One access point: {"mac", "rssi", "channel", "freq", "ssid"}.
struct WifiScanData {
  std::string MAC;
  int64_t RSSI = 0; // dBm
  int64_t Channel = 0;
  int64_t Freq = 0; // MHz
  std::string SSID;
};

// The outcome of one scan: {"ts", "scan", "message", "success", "interface"}.
struct WifiScanResult {
  int64_t Ts = 0;                                // Unix ms when the result was made
  std::optional<std::vector<WifiScanData>> Scan; // null when the scan failed
  std::string Message;                           // empty on success
  bool Success = false;
  std::string Interface;
};

AGENT_DECLARE_RECORD(WifiScanData)
AGENT_DECLARE_RECORD(WifiScanResult)

// Makes the result of a scan run from the script's output and the run's error; nothing when the
// run was cancelled, so that a cancelled scan leaves the last result as it was. A failed run
// gives "scan failed: <error>", output that is not a JSON array of access points gives
// "failed to parse scan result: <parser error>"; otherwise the access points with an RSSI below
// 0, in the script's order.
std::optional<WifiScanResult> MakeWifiScanResult(std::string_view output, const Error& err,
                                                 const std::string& iface, const Logger& log);

} // namespace agent
