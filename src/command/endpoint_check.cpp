// The endpoint checks: one short latency and UDP test against an endpoint (optionally through a
// dynamic instance), answered in the request itself.
#include <chrono>

#include "command/command_manager.hpp"
#include "core/json_writer.hpp"

namespace agent {

namespace {

// Used whenever the request's timeout is zero or negative.
constexpr int64_t kDefaultCheckTimeoutSec = 10;
constexpr int64_t kCheckTestSec = 3;

// Both checks: UDP for 3 s at 1 Mbit/s and latency for 3 s, side by side.
TestParameters checkParameters() {
  TestParameters p;
  p.UDP = true;
  p.UDPDuration = kCheckTestSec;
  p.UDPBandwidthMB = 1;
  p.Latency = true;
  p.LatencyDuration = kCheckTestSec;
  return p;
}

} // namespace

Result<EndpointCheckResult>
CommandManager::handleEndpointCheckCommandRequest(const std::string& clientId, const CmdExecLimit&,
                                                  int64_t, const std::string& endpointId,
                                                  const std::string& iface, int64_t timeoutSec) {
  // The limit type and value from the request are not passed on; runEndpointCheck always sets a
  // count limit of 1.
  auto r = runEndpointCheck(clientId, EndpointCheckConfig{endpointId, iface, timeoutSec}, false);
  if (!r) return r.error();
  return static_cast<EndpointCheckResult>(*r);
}

Result<DynamicEndpointCheckResult> CommandManager::handleDynamicEndpointCheckCommandRequest(
    const std::string& clientId, const CmdExecLimit&, int64_t, const std::string& endpointId,
    const std::string& iface, int64_t timeoutSec) {
  return runEndpointCheck(clientId, EndpointCheckConfig{endpointId, iface, timeoutSec}, true);
}

Result<DynamicEndpointCheckResult>
CommandManager::runEndpointCheck(const std::string& clientId, const EndpointCheckConfig& config,
                                 bool dynamic) {
  // These checks run before the lock is taken; a missing or unavailable endpoint returns the
  // lookup's error unchanged.
  if (clientId.empty()) return Error::New("missing client id");
  if (!aRun_) return Error::New("analysis runner unavailable");
  auto endpoint = getEndpointIfAvailable(config.EndpointId);
  if (!endpoint) return endpoint.error();

  measure::AnalysisConfig cfg;
  cfg.Parameters = checkParameters();
  cfg.L4Mode = "send";
  cfg.Interface = config.Iface;
  cfg.Endpoint = *endpoint;
  cfg.UseDynamicEndpoint = dynamic;

  auto cmd = NewCmdState(kCmdTypeEndpointCheck, ToJson(config),
                         CommandConfigTraits<EndpointCheckConfig>::Name);
  cmd->AddSubscriber(clientId);
  cmd->header.Limit = {kLimitCount, 1};
  cmd->endpointId = endpoint->Id;
  {
    // The stopped check, the busy check and the insert happen under one lock, so two starts cannot
    // both claim the same endpoint.
    std::lock_guard lk(mtx_);
    if (stopped_) return Error::New("command manager stopped");
    if (endpointBusyLocked(endpoint->Id)) return ErrEndpointDownOrBusy();
    log_.Info(dynamic ? "adding dynamic endpoint check command" : "adding endpoint check command",
              {{"id", cmd->id}});
    cmds_[cmd->id] = cmd;
  }
  // The analysis starts only after the command is in cmds_; the returned queue delivers the
  // check's results.
  auto results = aRun_->Run(analysisCommand(cmd), cfg);
  sendState(CommandStateMessage(*cmd, kCmdStarting, {clientId}, clientId));

  // For example, a timeout of 0 gives 10 s and a timeout of 5 gives 5 s.
  const int64_t timeout = config.Timeout > 0 ? config.Timeout : kDefaultCheckTimeoutSec;
  DynamicEndpointCheckResult out;
  out.EndpointId = endpoint->Id;
  // An ended queue counts as a result with every field empty.
  SessionTestData data;
  // Only the first result is awaited; the deadline is measured from the moment of the call.
  const RecvStatus st =
      results.RecvUntil(Context(), Clock::now() + std::chrono::seconds(timeout), data);
  if (st == RecvStatus::Timeout) {
    // Cancelling the command's context makes ctx.Done() true, so the state sent below is
    // kCmdCancelled; all the result fields stay unset except Error.
    cmd->cancel();
    out.Error = "failed to complete check in allowed time";
  } else {
    const L3Result& l3 = data.Result.L3Result;
    // L3 passes only when the test succeeded and received data; a success with Rec 0 is reported
    // as "no data received", and a failure reports the test's own message.
    if (l3.Success && l3.Data.Rec > 0)
      out.L3Ok = true;
    else
      out.L3Err = l3.Success ? "no data received" : l3.Message;
    if (dynamic) {
      out.IsDynamic = data.DynamicEP;
      // The run's message about the dynamic endpoint becomes the overall error when no dynamic
      // endpoint was used; the L3 and L4 fields are still filled.
      if (!data.DynamicEP) out.Error = data.DynamicEPMsg;
    }
    const L4Result& udp = data.Result.L4UdpResult;
    if (udp.Success && udp.Data.Bps > 0)
      out.L4Ok = true;
    else
      out.L4Err = udp.Success ? "no data received" : udp.Message;
  }

  sendState(CommandStateMessage(*cmd, cmd->ctx.Done() ? kCmdCancelled : kCmdCompleted, {clientId},
                                clientId));
  // ignoreNotFound is true, so a command already removed elsewhere does not turn the answer into
  // an error.
  completeAndRemoveCommand(cmd->id, kCmdCompleted, true);
  return out;
}

} // namespace agent
