#pragma once
// One reading of the Wi-Fi link and the published result around it.
#include <cstdint>
#include <optional>
#include <string>

namespace agent {

using LinkState = std::string; // "ok" or "down"

struct WifiLinkData {
  int64_t Ts = 0; // Unix ms, midpoint of the reading's start and end
  LinkState State;
  double Tx = 0; // Mbit/s
  double Rx = 0; // Mbit/s
  std::string Interface;
  std::optional<int64_t> TxMCS; // absent when the driver does not report it
  std::optional<int64_t> RxMCS;
  int64_t RSSI = 0; // dBm
  std::string MAC;
  int64_t Frequency = 0; // MHz
  int64_t Channel = 0;
  int64_t Width = 0; // MHz
  std::string SSID;
  std::string TxInfo;
  std::string RxInfo;
};

struct WifiLinkResult {
  int64_t TsStart = 0;
  int64_t TsEnd = 0;
  WifiLinkData Link;
  std::string Message;
  std::string Mode;
  bool Success = false;
};

} // namespace agent
