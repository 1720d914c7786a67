#pragma once
// The records in which measurements are asked for and reported. Their JSON form is an external
// format: sent to clients, exchanged with test endpoints and stored inside session tests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "model/wifi_link.hpp"

namespace agent {

// What one analysis run measures.
struct TestParameters {
  bool UDP = false;
  int64_t UDPDuration = 0;    // seconds
  int64_t UDPBandwidthMB = 0; // Mbit/s
  bool TCP = false;
  int64_t TCPDuration = 0;    // seconds
  int64_t TCPBandwidthMB = 0; // Mbit/s; 0 or less: no cap
  bool Latency = false;
  int64_t LatencyDuration = 0; // seconds
  bool LatencySequential = false;
  std::string L4DSCP; // decimal text, applied when 0..63
  std::string L3TOS;  // decimal text, applied when 0..254
};

// The figures of one latency test.
struct L3ResultData {
  double Avg = 0;
  double Min = 0;
  double Max = 0;
  double Mdev = 0;
  int64_t Rec = 0;
  int64_t Sent = 0;
  int64_t Lost = 0; // whole percent
  int64_t Time = 0; // ms
  double Jitter = 0;
};

struct L3Result {
  int64_t TsStart = 0;
  int64_t TsEnd = 0;
  L3ResultData Data;
  std::string Message;
  bool Success = false;
  std::string IP;
};

// The figures of one throughput test.
struct L4ResultData {
  int64_t Bytes = 0;
  double Bps = 0;
  double JitterMs = 0;
  double LostPct = 0;
  double BdwPct = 0;
  double Mbps = 0;
};

struct L4Result {
  int64_t TsStart = 0;
  int64_t TsEnd = 0;
  L4ResultData Data;
  std::string Message;
  bool Success = false;
  std::string IP;
  int64_t Port = 0;
  bool UDP = false;
};

// Summary of the Wi-Fi link readings of one iteration.
struct WifiLinkAggregate {
  std::string SSID;
  std::string FirstAP;
  bool MultiAP = false;
  int64_t RSSIAvg = 0;
  int64_t RSSIMin = 0;
  int64_t RSSIMax = 0;
  double RxAvg = 0;
  double RxMin = 0;
  double RxMax = 0;
  double TxAvg = 0;
  double TxMin = 0;
  double TxMax = 0;
  std::optional<std::vector<double>> TxRange; // null when never filled
  std::optional<std::vector<double>> RxRange;
};

// Everything measured in one iteration of an analysis run.
struct NetAnalysisResult {
  std::optional<std::vector<agent::WifiLinkData>> WifiLinkData; // null when no capture ran
  int64_t WifiErrorCount = 0;
  WifiLinkAggregate WifiResult;
  agent::L3Result L3Result;
  L4Result L4TcpResult;
  L4Result L4UdpResult;
  int64_t Started = 0;
  int64_t Finished = 0;
};

// One iteration's outcome as streamed to the consumer and stored in a session test.
struct SessionTestData {
  std::string Iface;
  bool Receiver = false;
  bool Moving = false;
  bool DynamicEP = false;
  std::string DynamicEPMsg;
  NetAnalysisResult Result;
  TestParameters Parameters;
};

AGENT_DECLARE_RECORD(WifiLinkData)
AGENT_DECLARE_RECORD(WifiLinkResult)
AGENT_DECLARE_RECORD(TestParameters)
AGENT_DECLARE_RECORD(L3ResultData)
AGENT_DECLARE_RECORD(L3Result)
AGENT_DECLARE_RECORD(L4ResultData)
AGENT_DECLARE_RECORD(L4Result)
AGENT_DECLARE_RECORD(WifiLinkAggregate)
AGENT_DECLARE_RECORD(NetAnalysisResult)
AGENT_DECLARE_RECORD(SessionTestData)

} // namespace agent
