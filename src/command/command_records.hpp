#pragma once
// The records that clients exchange with the command manager: command requests with their
// limit and configuration, command headers and states, and the error values of the command
// model.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"

namespace agent {

// Command types, derived from the configuration record of a request.
using CmdType = std::string;
inline constexpr char kCmdTypePing[] = "ping";
inline constexpr char kCmdTypeWifiLog[] = "wifilog";
inline constexpr char kCmdTypeWifiScan[] = "wscan";
inline constexpr char kCmdTypeEndpointCheck[] = "epcheck";
inline constexpr char kCmdTypeNetworkLoad[] = "netload";
inline constexpr char kCmdTypeNetworkTest[] = "nettest";
inline constexpr char kCmdTypeUnknown[] = "unknown";

// Execution states reported in "cmd" messages.
using CmdExecState = std::string;
inline constexpr char kCmdStarting[] = "starting";
inline constexpr char kCmdRunning[] = "running";
inline constexpr char kCmdCompleted[] = "completed";
inline constexpr char kCmdCancelled[] = "cancelled";

// Execution limit kinds.
using CmdExecLimit = std::string;
inline constexpr char kLimitCount[] = "count";
inline constexpr char kLimitTime[] = "time";
inline constexpr char kLimitUnlimited[] = "unlimited";

struct ExecLimit {
  CmdExecLimit LimitType;
  int64_t LimitValue = 0;
};

// {"ip", "iface"}: the target address and an optional source interface.
struct PingConfig {
  std::string IP;
  std::string Iface;
};

// {"historyMinutes"}: minutes of past log to replay first.
struct WifiLogConfig {
  int64_t HistoryMinutes = 0;
};

// The Wi-Fi scan takes no configuration.
struct WifiScanConfig {};

// A network test that stores its results in a survey session.
struct NetworkAnalysisConfig {
  std::string EndpointId;
  bool UseDynamicEndpoint = false;
  int64_t ConnectivityCheckSec = 0;
  std::string Iface;
  std::string SessionId;   // required
  std::string SequenceId;  // required
  std::string LocationId;  // where the operator stands at the start
  std::string ParameterId; // empty: the first stored parameter set
  std::string SendMode;    // "receive": the endpoint sends
  bool Moving = false;
};

// A steady load towards an endpoint; Mode picks the load profile.
struct NetworkLoadConfig {
  std::string EndpointId;
  std::string Mode;
  std::string SendMode;
  std::string Iface;
};

// A short check of an endpoint; Timeout in seconds, 0 or less for the default.
struct EndpointCheckConfig {
  std::string EndpointId;
  std::string Iface;
  int64_t Timeout = 0;
};

// Payload of "testd": a network test stored a result.
struct SessionTestNotification {
  std::string CommandId;
  std::string TestResultId;
};

// The type name of each configuration record, as the log shows it, and its command type.
template <class C> struct CommandConfigTraits;
template <> struct CommandConfigTraits<PingConfig> {
  static constexpr const char* Name = "PingConfig";
  static constexpr const char* Type = kCmdTypePing;
};
template <> struct CommandConfigTraits<WifiLogConfig> {
  static constexpr const char* Name = "WifiLogConfig";
  static constexpr const char* Type = kCmdTypeWifiLog;
};
template <> struct CommandConfigTraits<WifiScanConfig> {
  static constexpr const char* Name = "WifiScanConfig";
  static constexpr const char* Type = kCmdTypeWifiScan;
};
template <> struct CommandConfigTraits<NetworkAnalysisConfig> {
  static constexpr const char* Name = "NetworkAnalysisConfig";
  static constexpr const char* Type = kCmdTypeNetworkTest;
};
template <> struct CommandConfigTraits<NetworkLoadConfig> {
  static constexpr const char* Name = "NetworkLoadConfig";
  static constexpr const char* Type = kCmdTypeNetworkLoad;
};
template <> struct CommandConfigTraits<EndpointCheckConfig> {
  static constexpr const char* Name = "EndpointCheckConfig";
  static constexpr const char* Type = kCmdTypeEndpointCheck;
};

// A client's request to start a command of the kind of its configuration record.
template <class C> struct CommandRequest {
  ExecLimit Limit;
  C Config;
  CmdType GetType() const { return CommandConfigTraits<C>::Type; }
};

struct CommandHeader {
  CmdType Type;
  ExecLimit Limit;
  Json Config; // the command's configuration record, echoed as stored
};

struct CommandStartResult {
  std::string Id;
};

// A command as clients see it: the keys state, id, type, limit, config, subscribers.
struct CommandState {
  CmdExecState State;
  CommandStartResult Start;
  CommandHeader Header;
  std::vector<std::string> Subscribers; // written as [] when empty
};

AGENT_DECLARE_RECORD(ExecLimit)
AGENT_DECLARE_RECORD(PingConfig)
AGENT_DECLARE_RECORD(WifiLogConfig)
AGENT_DECLARE_RECORD(WifiScanConfig)
AGENT_DECLARE_RECORD(NetworkAnalysisConfig)
AGENT_DECLARE_RECORD(NetworkLoadConfig)
AGENT_DECLARE_RECORD(EndpointCheckConfig)
AGENT_DECLARE_RECORD(SessionTestNotification)
AGENT_DECLARE_RECORD(CommandHeader)
AGENT_DECLARE_RECORD(CommandStartResult)
AGENT_DECLARE_RECORD(CommandState)

template <class C> struct RecordTraits<CommandRequest<C>> {
  static const RecordDef<CommandRequest<C>>& Def() {
    using R = CommandRequest<C>;
    static const RecordDef<R> def{
        "CommandRequest",
        Fields<R>(Field<R>("Limit", "limit", &R::Limit), Field<R>("Config", "config", &R::Config)),
        {},
        {}};
    return def;
  }
};

// Error values of the command model. ErrCommandNotFound is plain; the others join the command
// failure error with their message, so they are answered 400.
const Error& ErrCommandNotFound();      // "command not found"
const Error& ErrEndpointDownOrBusy();   // "endpoint down or busy"
const Error& ErrInvalidConfiguration(); // "invalid configuration"
const Error& ErrCommandNotAvailable();  // "command not available"
const Error& ErrCommandInProgress();    // "command in progress"
const Error& ErrInvalidSchedule();      // "invalid schedule"

} // namespace agent
