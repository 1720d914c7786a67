/*
 * Builds the field tables through which the command records are encoded and decoded, pairing each
 * member with its name and JSON key, and the error values of the command model. Each table and
 * each error is a function-local static, created on first use and returned by reference
 * afterwards. CommandHeader's config travels as raw JSON, so one header type fits every command.
 * CommandState flattens its start result and header into its own top level.
 */
#include "command/command_records.hpp"

namespace agent {
namespace {

// A field holding any JSON value, written and read as it stands.
template <class T> FieldDef<T> jsonField(std::string name, std::string key, Json T::*member) {
  // Passes the JSON value through unchanged in both directions, with no type check on decode.
  // IsZero counts only JSON null as zero, so an empty object or 0 is not zero. The field is
  // flagged kNotStored.
  FieldDef<T> f;
  f.Name = std::move(name);
  f.Key = std::move(key);
  f.Flags = kNotStored;
  f.Encode = [member](const T& t, Json& j) { j = t.*member; };
  f.Decode = [member](const Json& v, T& t, const std::string&, JsonDecodeState&) { t.*member = v; };
  f.IsZero = [member](const T& t) { return (t.*member).is_null(); };
  return f;
}

// Joins the shared command failure error with a specific message; the header relies on this
// pairing for these errors to be answered 400.
Error commandFailure(const char* message) { return Join(ErrCommandFailure(), Error::New(message)); }

} // namespace

// Keys limitType and limitValue. The ping start pairs a count limit with its number, such as count
// 5, and unlimited with 0.
const RecordDef<ExecLimit>& RecordTraits<ExecLimit>::Def() {
  using R = ExecLimit;
  static const RecordDef<R> def{"ExecLimit",
                                Fields<R>(Field<R>("LimitType", "limitType", &R::LimitType),
                                          Field<R>("LimitValue", "limitValue", &R::LimitValue)),
                                {},
                                {}};
  return def;
}

// Keys ip and iface. An empty iface is what the ping start treats as no source interface.
const RecordDef<PingConfig>& RecordTraits<PingConfig>::Def() {
  using R = PingConfig;
  static const RecordDef<R> def{
      "PingConfig",
      Fields<R>(Field<R>("IP", "ip", &R::IP), Field<R>("Iface", "iface", &R::Iface)),
      {},
      {}};
  return def;
}

const RecordDef<WifiLogConfig>& RecordTraits<WifiLogConfig>::Def() {
  using R = WifiLogConfig;
  static const RecordDef<R> def{
      "WifiLogConfig",
      Fields<R>(Field<R>("HistoryMinutes", "historyMinutes", &R::HistoryMinutes)),
      {},
      {}};
  return def;
}

const RecordDef<WifiScanConfig>& RecordTraits<WifiScanConfig>::Def() {
  // Has no fields, so the record encodes with no keys and decoding reads nothing.
  static const RecordDef<WifiScanConfig> def{"WifiScanConfig", {}, {}, {}};
  return def;
}

// The table lists names and keys only; the requiredness of SessionId and SequenceId is not
// expressed here.
const RecordDef<NetworkAnalysisConfig>& RecordTraits<NetworkAnalysisConfig>::Def() {
  using R = NetworkAnalysisConfig;
  static const RecordDef<R> def{
      "NetworkAnalysisConfig",
      Fields<R>(
          Field<R>("EndpointId", "endpointId", &R::EndpointId),
          Field<R>("UseDynamicEndpoint", "useDynamicEndpoint", &R::UseDynamicEndpoint),
          Field<R>("ConnectivityCheckSec", "connectivityCheckSec", &R::ConnectivityCheckSec),
          Field<R>("Iface", "iface", &R::Iface), Field<R>("SessionId", "sessionId", &R::SessionId),
          Field<R>("SequenceId", "sequenceId", &R::SequenceId),
          Field<R>("LocationId", "locationId", &R::LocationId),
          Field<R>("ParameterId", "parameterId", &R::ParameterId),
          Field<R>("SendMode", "sendMode", &R::SendMode), Field<R>("Moving", "moving", &R::Moving)),
      {},
      {}};
  return def;
}

const RecordDef<NetworkLoadConfig>& RecordTraits<NetworkLoadConfig>::Def() {
  using R = NetworkLoadConfig;
  static const RecordDef<R> def{"NetworkLoadConfig",
                                Fields<R>(Field<R>("EndpointId", "endpointId", &R::EndpointId),
                                          Field<R>("Mode", "mode", &R::Mode),
                                          Field<R>("SendMode", "sendMode", &R::SendMode),
                                          Field<R>("Iface", "iface", &R::Iface)),
                                {},
                                {}};
  return def;
}

const RecordDef<EndpointCheckConfig>& RecordTraits<EndpointCheckConfig>::Def() {
  using R = EndpointCheckConfig;
  static const RecordDef<R> def{"EndpointCheckConfig",
                                Fields<R>(Field<R>("EndpointId", "endpointId", &R::EndpointId),
                                          Field<R>("Iface", "iface", &R::Iface),
                                          Field<R>("Timeout", "timeout", &R::Timeout)),
                                {},
                                {}};
  return def;
}

const RecordDef<SessionTestNotification>& RecordTraits<SessionTestNotification>::Def() {
  using R = SessionTestNotification;
  static const RecordDef<R> def{
      "SessionTestNotification",
      Fields<R>(Field<R>("CommandId", "commandId", &R::CommandId),
                Field<R>("TestResultId", "testResultId", &R::TestResultId)),
      {},
      {}};
  return def;
}

const RecordDef<CommandHeader>& RecordTraits<CommandHeader>::Def() {
  using R = CommandHeader;
  // Config uses jsonField, so one header type carries whichever configuration the start request
  // stored through ToJson.
  static const RecordDef<R> def{"CommandHeader",
                                Fields<R>(Field<R>("Type", "type", &R::Type),
                                          Field<R>("Limit", "limit", &R::Limit),
                                          jsonField<R>("Config", "config", &R::Config)),
                                {},
                                {}};
  return def;
}

const RecordDef<CommandStartResult>& RecordTraits<CommandStartResult>::Def() {
  using R = CommandStartResult;
  static const RecordDef<R> def{
      "CommandStartResult", Fields<R>(Field<R>("Id", "id", &R::Id)), {}, {}};
  return def;
}

const RecordDef<CommandState>& RecordTraits<CommandState>::Def() {
  using R = CommandState;
  // Start and Header are flattened, so id, type, limit and config sit at the top level beside
  // state and subscribers.
  static const RecordDef<R> def{"CommandState",
                                Fields<R>(Field<R>("State", "state", &R::State),
                                          Flatten<R>(&R::Start), Flatten<R>(&R::Header),
                                          Field<R>("Subscribers", "subscribers", &R::Subscribers)),
                                {},
                                {}};
  return def;
}

// Returned when an identifier is missing from the command table, unless the caller passes
// ignoreNotFound.
const Error& ErrCommandNotFound() {
  static const Error e = Error::New("command not found");
  return e;
}
const Error& ErrEndpointDownOrBusy() {
  // getEndpointIfAvailable returns this when a running command already records the requested
  // endpoint.
  static const Error e = commandFailure("endpoint down or busy");
  return e;
}
const Error& ErrInvalidConfiguration() {
  // getEndpointIfAvailable returns this when no endpoint row matches.
  static const Error e = commandFailure("invalid configuration");
  return e;
}
const Error& ErrCommandNotAvailable() {
  static const Error e = commandFailure("command not available");
  return e;
}
const Error& ErrCommandInProgress() {
  static const Error e = commandFailure("command in progress");
  return e;
}
const Error& ErrInvalidSchedule() {
  static const Error e = commandFailure("invalid schedule");
  return e;
}

} // namespace agent
