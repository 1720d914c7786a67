// The network test: an analysis run whose results the session tracker stores in a survey
// session, and the location updates of its operator.
#include "command/command_manager.hpp"
#include "command/session_tracker.hpp"
#include "core/json_writer.hpp"
#include "store/repository.hpp"

namespace agent {

// The Subscribers callback holds a shared_ptr to the command, so the runner reads the subscriber
// list as it is at call time, and the CmdState stays alive while the runner keeps the callback.
measure::AnalysisCommand CommandManager::analysisCommand(const std::shared_ptr<CmdState>& cmd) {
  measure::AnalysisCommand ac;
  ac.Ctx = cmd->ctx;
  ac.Id = cmd->id;
  ac.LimitType = cmd->header.Limit.LimitType;
  ac.LimitValue = cmd->header.Limit.LimitValue;
  ac.Subscribers = [cmd] { return cmd->SubscriberIds(); };
  return ac;
}

// A non-empty id selects that row; an empty id takes the first row in rowid order. A query error
// is logged and returned, and no matching row gives ErrInvalidConfiguration.
Result<TestingParameters> CommandManager::getParameters(const std::string& id) {
  FindOptions o;
  if (!id.empty()) {
    o.Where = "id = ?";
    o.Args = {id};
  }
  o.Order = "rowid"; // the first stored one for an empty identifier
  o.Limit = 1;
  auto rows = Find<TestingParameters>(*refDb_, o);
  if (!rows) {
    log_.Error("parameters get failed", {{"error", rows.error()}, {"id", id}});
    return rows.error();
  }
  if (rows->empty()) return ErrInvalidConfiguration();
  return std::move(rows->front());
}

Result<std::string>
CommandManager::handleSessionTestCommandRequest(const std::string& clientId,
                                                const CommandRequest<NetworkAnalysisConfig>& req) {
  log_.Debug("data", {LogField::Json("req", EncodeJson(ToJson(req)))});
  const NetworkAnalysisConfig& config = req.Config;
  // For example, a LimitValue of 0, or an empty LimitType, SequenceId or SessionId, is refused
  // before any endpoint or parameter lookup.
  if (req.Limit.LimitValue <= 0 || req.Limit.LimitType.empty() || config.SequenceId.empty() ||
      config.SessionId.empty())
    return ErrInvalidConfiguration();
  if (!aRun_) return Error::New("analysis runner unavailable");

  auto endpoint = getEndpointIfAvailable(config.EndpointId);
  if (!endpoint) return endpoint.error();
  auto params = getParameters(config.ParameterId);
  if (!params) return params.error();

  measure::AnalysisConfig cfg;
  cfg.Parameters = *params;
  cfg.Moving = config.Moving;
  cfg.L4Mode = config.SendMode;
  cfg.Interface = config.Iface;
  cfg.Endpoint = *endpoint;
  cfg.UseDynamicEndpoint = config.UseDynamicEndpoint;
  cfg.ConfirmConnectivitySec = config.ConnectivityCheckSec;
  cfg.AddWifi = true;
  cfg.IgnoreResult = false;

  auto cmd = NewCmdState(kCmdTypeNetworkTest, ToJson(config),
                         CommandConfigTraits<NetworkAnalysisConfig>::Name);
  cmd->runToComplete = true;
  cmd->AddSubscriber(clientId);
  cmd->header.Limit = req.Limit;
  cmd->endpointId = endpoint->Id;
  {
    std::lock_guard lk(mtx_);
    if (stopped_) return Error::New("command manager stopped");
    // Another start may have taken the endpoint since the lookup.
    if (endpointBusyLocked(endpoint->Id)) return ErrEndpointDownOrBusy();
    log_.Info("adding network test command", {{"id", cmd->id}});
    // The run, the tracker and the insert all happen under mtx_, so a location update that takes
    // the same lock right after the start always finds the command with its tracker set.
    auto results = aRun_->Run(analysisCommand(cmd), cfg);
    cmd->tracker = createSessionTracker(cmd->id, clientId, results, sessionDb_, appState_, config);
    // This is the first location; in moving mode it also starts the list that is stored with the
    // first result.
    cmd->tracker->SetLocation(config.LocationId);
    cmds_[cmd->id] = cmd;
    // The worker captures the id and the tracker instead of the command; Track blocks until the
    // result queue ends, and the final completion ignores a command that a cancel has already
    // removed.
    workers_.Spawn([this, id = cmd->id, tracker = cmd->tracker] {
      tracker->Track();
      log_.Debug("session command finished", {{"id", id}});
      completeAndRemoveCommand(id, kCmdCompleted, true);
    });
  }
  // The starting state is sent only after the lock is released.
  sendState(CommandStateMessage(*cmd, kCmdStarting, {clientId}, clientId));
  return cmd->id;
}

Error CommandManager::handleSessionTestLocationUpdate(const std::string&, const std::string& id,
                                                      const std::string& locationId) {
  log_.Debug("updating command location", {{"id", id}, {"locId", locationId}});
  // The manager lock stays held while SetLocation takes the tracker's lock, so the command cannot
  // be removed during the update.
  std::lock_guard lk(mtx_);
  auto it = cmds_.find(id);
  if (it == cmds_.end()) {
    log_.Warn("command not found for location change", {{"id", id}});
    // The route answers this error with 404; the type and tracker errors below are answered 500.
    return ErrCommandNotFound();
  }
  const CmdState& cmd = *it->second;
  if (cmd.header.Type != kCmdTypeNetworkTest) {
    log_.Warn("command type invalid for location change", {{"id", id}, {"type", cmd.header.Type}});
    return Error::New("invalid command type");
  }
  if (!cmd.tracker) {
    log_.Warn("command tracker missing location change", {{"id", id}});
    return Error::New("invalid command state");
  }
  cmd.tracker->SetLocation(locationId);
  return Error();
}

} // namespace agent
