#pragma once
// Endpoint check results, the records of the dynamic-endpoint protocol between an analyser and
// a test endpoint, and the enumerated texts of the measurement records.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/record.hpp"

namespace agent {

// L4SendRecMode: "receive" makes the analyser the receiver of throughput tests; any other value,
// the empty one included, makes it the sender.
using L4SendRecMode = std::string;
inline constexpr std::string_view kL4ModeReceive = "receive";

// LinkState values (the type itself is declared with the Wi-Fi link records).
inline constexpr std::string_view kLinkStateOk = "ok";
inline constexpr std::string_view kLinkStateDown = "down";

// NetLoadMode: "moderate" and "saturate" select the heavier load presets; any other value the
// default one.
using NetLoadMode = std::string;
inline constexpr std::string_view kNetLoadModerate = "moderate";
inline constexpr std::string_view kNetLoadSaturate = "saturate";

// Outcome of an endpoint check.
struct EndpointCheckResult {
  std::string EndpointId;
  std::string Error; // failure of the check as a whole
  bool L3Ok = false;
  bool L4Ok = false;
  std::string L3Err;
  std::string L4Err;
};

// An endpoint check that may have run against a dynamic instance.
struct DynamicEndpointCheckResult : EndpointCheckResult {
  bool IsDynamic = false;
};

// The answer of a test endpoint to "may this owner reserve instances?".
struct L4DynamicEndpointConfig {
  bool Enabled = false;
  std::string Reason;
};

// Body of a release: the owner and its security key.
struct L4DynamicEndpointRelease {
  std::string ApiCheck; // the owner's security key
  std::string Owner;    // the analyser's run identifier
};

// Body of a reservation: the release fields in place, then what is wanted.
struct L4DynamicEndpointReservation : L4DynamicEndpointRelease {
  int64_t Count = 0;
  int64_t DurationSec = 0;
};

// One reserved one-shot iperf3 server on a test endpoint. Owner, Started and Release stay on
// the endpoint: they are never part of the JSON form.
struct L4DynamicEndpointInstance {
  std::string Id; // 10 random letters
  int64_t Proc = 0;
  std::string Owner;
  int64_t Port = 0;
  int64_t Reserved = 0; // Unix ms
  int64_t Duration = 0; // seconds
  std::chrono::system_clock::time_point Started;
  bool Release = false;
};

AGENT_DECLARE_RECORD(EndpointCheckResult)
AGENT_DECLARE_RECORD(DynamicEndpointCheckResult)
AGENT_DECLARE_RECORD(L4DynamicEndpointConfig)
AGENT_DECLARE_RECORD(L4DynamicEndpointRelease)
AGENT_DECLARE_RECORD(L4DynamicEndpointReservation)
AGENT_DECLARE_RECORD(L4DynamicEndpointInstance)

} // namespace agent
