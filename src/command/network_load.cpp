// The network load: a repeated throughput test towards an endpoint whose results nobody reads,
// running until the command is cancelled.
#include "command/command_manager.hpp"

namespace agent {

namespace {

constexpr int64_t kLoadTestSec = 10;

// The test parameters of a load profile: "moderate" UDP at 10 Mbit/s, "saturate" TCP without a
// cap, anything else UDP at 1 Mbit/s; ten seconds each.
TestParameters loadProfile(const std::string& mode) {
  TestParameters p;
  if (mode == kNetLoadSaturate) {
    p.TCP = true;
    p.TCPDuration = kLoadTestSec;
    p.TCPBandwidthMB = 0;
    return p;
  }
  p.UDP = true;
  p.UDPDuration = kLoadTestSec;
  p.UDPBandwidthMB = mode == kNetLoadModerate ? 10 : 1;
  return p;
}

} // namespace

Result<std::string>
CommandManager::handleNetworkLoadCommandRequest(const std::string& clientId, const CmdExecLimit&,
                                                int64_t, const NetworkLoadConfig& config) {
  if (clientId.empty()) return Error::New("missing client id");
  if (!aRun_) return Error::New("analysis runner unavailable");
  auto endpoint = getEndpointIfAvailable(config.EndpointId);
  if (!endpoint) return endpoint.error();

  measure::AnalysisConfig cfg;
  cfg.Parameters = loadProfile(config.Mode);
  cfg.L4Mode = config.SendMode;
  cfg.Interface = config.Iface;
  cfg.Endpoint = *endpoint;
  cfg.IgnoreResult = true;

  auto cmd = NewCmdState(kCmdTypeNetworkLoad, ToJson(config),
                         CommandConfigTraits<NetworkLoadConfig>::Name);
  cmd->AddSubscriber(clientId);
  cmd->header.Limit = {kLimitUnlimited, 0};
  cmd->endpointId = endpoint->Id;
  {
    std::lock_guard lk(mtx_);
    if (stopped_) return Error::New("command manager stopped");
    if (endpointBusyLocked(endpoint->Id)) return ErrEndpointDownOrBusy();
    log_.Info("adding network load command", {{"id", cmd->id}});
    cmds_[cmd->id] = cmd;
    // The runner hands out nothing for a load; its queue only tells when the run has ended.
    auto ended = aRun_->Run(analysisCommand(cmd), cfg);
    workers_.Spawn([this, cmd, ended] {
      cmd->ctx.Wait();
      completeAndRemoveCommand(cmd->id, kCmdCompleted, true);
      // The worker lasts as long as the run, so that the service stops only after its tests.
      while (ended.Recv()) {
      }
    });
  }
  sendState(CommandStateMessage(*cmd, kCmdStarting, {clientId}, clientId));
  return cmd->id;
}

} // namespace agent
