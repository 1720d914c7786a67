/*
 * Runs the table of live commands: a start request checks its input, builds a CmdState and, under
 * mtx_, either adds the client to a running command of the same type or stores a new command and
 * spawns its worker on workers_. Subscribers leave by unsubscribing or when their client is gone,
 * and a command left with none is cancelled unless it runs to completion. Completion removes the
 * command and tells every client. Each start checks stopped_ under mtx_; Run and the destructor
 * set it while cancelling everything, then join the workers. The last Wi-Fi scan result is kept
 * separately under dataMtx_.
 */
#include "command/command_manager.hpp"

#include "core/net_utils.hpp"
#include "store/database_registry.hpp"
#include "store/repository.hpp"

namespace agent {

namespace {
constexpr int64_t kMaxHistoryMinutes = 10;

// A manager that has stopped starts nothing more: a command started then would outlive it.
Error stoppedError() { return Error::New("command manager stopped"); }
} // namespace

// The Wi-Fi log prefix is computed once from the link interface plus a colon (interface wlan0
// gives "wlan0:"). Every worker receives it through workerEnv.
CommandManager::CommandManager(const AppState& state, Logger log, std::shared_ptr<Database> refDb,
                               std::shared_ptr<Database> sessionDb,
                               std::shared_ptr<measure::AnalysisRunner> aRun, ProcessRunner& runner)
    : appState_(state), log_(std::move(log)), refDb_(std::move(refDb)),
      sessionDb_(std::move(sessionDb)), aRun_(std::move(aRun)), runner_(runner),
      wifiLogPrefix_(state.Settings.WifiLink.Interface + ":") {}

// stopped_ is set under mtx_ together with the cancellations, so no start request can add a
// command after this loop. The join comes after the lock is released, because workers get this
// manager as their completer and completeAndRemoveCommand takes mtx_.
CommandManager::~CommandManager() {
  {
    std::lock_guard lk(mtx_);
    stopped_ = true;
    for (const auto& [id, cmd] : cmds_)
      cmd->cancel();
  }
  workers_.JoinAll();
}

// Hands the manager itself to each worker as its completer, which is why the workers are joined
// before the manager goes.
WorkerEnv CommandManager::workerEnv() {
  return WorkerEnv{*this, runner_, *appState_.Channels, wifiLogPrefix_, log_};
}

// A refused queue is only logged. The operation that sent the state still succeeds, so a client
// can miss a state message.
void CommandManager::sendState(const SocketMessage& msg) const {
  if (Error err = appState_.Channels->QueueSocketMessage(msg))
    log_.Warn("unable to send command state socket message", {{"error", err}});
}

// Returns the first match in identifier order. Wi-Fi log and Wi-Fi scan use this to keep a single
// command per type; ping does not, so several pings may run at once.
std::shared_ptr<CmdState> CommandManager::findByTypeLocked(const CmdType& type) const {
  for (const auto& [id, cmd] : cmds_)
    if (cmd->header.Type == type) return cmd;
  return nullptr;
}

// Called with mtx_ held by a start request that has already checked stopped_, so a new command is
// either in the table when shutdown cancels it or never stored.
void CommandManager::startLocked(const std::shared_ptr<CmdState>& cmd, const std::string& clientId,
                                 const char* addingMessage, bool broadcasting) {
  log_.Info(addingMessage, {{"id", cmd->id}, LogField::Json("args", cmd->ArgsJson())});
  cmds_[cmd->id] = cmd;
  // The lambda holds its own shared_ptr, so the CmdState outlives its removal from the table while
  // the worker runs. Otherwise runNotifyingCommand runs, the kind whose collected output goes to
  // resultHandler.
  workers_.Spawn([cmd, env = workerEnv(), broadcasting] {
    if (broadcasting)
      runBroadcastingCommand(cmd, env);
    else
      runNotifyingCommand(cmd, env);
  });
  // The starting state goes only to the requesting client, listed as the sole subscriber.
  sendState(CommandStateMessage(*cmd, kCmdStarting, {clientId}, clientId));
}

Result<std::string> CommandManager::handlePingCommandRequest(const std::string& clientId,
                                                             const CmdExecLimit&,
                                                             int64_t limitValue,
                                                             const PingConfig& config) {
  if (clientId.empty()) return Error::New("missing client id");
  // The value ValidateIpV4 returns, not the raw config string, becomes the program argument.
  auto ip = ValidateIpV4(config.IP);
  if (!ip) return ip.error();

  auto cmd = NewCmdState(kCmdTypePing, ToJson(config), CommandConfigTraits<PingConfig>::Name);
  cmd->AddSubscriber(clientId);
  cmd->args = {"ping", *ip};
  if (!config.Iface.empty()) {
    cmd->args.push_back("-I");
    cmd->args.push_back(config.Iface);
  }
  if (limitValue > 0) {
    cmd->args.push_back("-c");
    cmd->args.push_back(std::to_string(limitValue));
    cmd->header.Limit = {kLimitCount, limitValue};
  } else {
    cmd->header.Limit = {kLimitUnlimited, 0};
  }

  // The lock is taken only once the command is built. stopped_ is read under the same lock that
  // guards insertion, so a command cannot slip in after shutdown has cancelled the table.
  std::lock_guard lk(mtx_);
  if (stopped_) return stoppedError();
  startLocked(cmd, clientId, "adding ping command", true);
  return cmd->id;
}

// The limit arguments are ignored and the command is unlimited. Only one Wi-Fi log command runs;
// later requests join it as subscribers, and their historyMinutes has no effect.
Result<std::string> CommandManager::handleWifiLogCommandRequest(const std::string& clientId,
                                                                const CmdExecLimit&, int64_t,
                                                                int64_t historyMinutes) {
  if (clientId.empty()) return Error::New("missing client id");
  // Out-of-range values are replaced rather than rejected: -1 and 30 both become 10, while 0 to 10
  // pass unchanged.
  if (historyMinutes < 0 || historyMinutes > kMaxHistoryMinutes)
    historyMinutes = kMaxHistoryMinutes;

  std::lock_guard lk(mtx_);
  if (stopped_) return stoppedError();
  if (auto running = findByTypeLocked(kCmdTypeWifiLog)) {
    running->AddSubscriber(clientId);
    return running->id;
  }
  auto cmd = NewCmdState(kCmdTypeWifiLog, ToJson(WifiLogConfig{historyMinutes}),
                         CommandConfigTraits<WifiLogConfig>::Name);
  cmd->AddSubscriber(clientId);
  cmd->header.Limit = {kLimitUnlimited, 0};
  cmd->args = {appState_.Settings.System.WifiLogScript, std::to_string(historyMinutes)};
  startLocked(cmd, clientId, "adding wifi log command", true);
  return cmd->id;
}

// One scan runs at a time and later requesters join it. It keeps running with no subscribers left,
// counts as one execution and reports through the result handler instead of broadcasting.
Result<std::string> CommandManager::handleWifiScanCommandRequest(const std::string& clientId,
                                                                 const CmdExecLimit&, int64_t) {
  std::lock_guard lk(mtx_);
  if (clientId.empty()) return Error::New("missing client id");
  if (stopped_) return stoppedError();
  if (auto running = findByTypeLocked(kCmdTypeWifiScan)) {
    log_.Debug("adding subscriber to scan command", {{"id", running->id}, {"clientId", clientId}});
    running->AddSubscriber(clientId);
    return running->id;
  }
  auto cmd = NewCmdState(kCmdTypeWifiScan, ToJson(WifiScanConfig{}),
                         CommandConfigTraits<WifiScanConfig>::Name);
  cmd->runToComplete = true;
  cmd->AddSubscriber(clientId);
  // The handler captures this; it runs on a worker, and workers are joined before the manager is
  // destroyed.
  cmd->resultHandler = [this](const std::string& output, const Error& err) {
    handledWifiScanResult(output, err);
  };
  cmd->header.Limit = {kLimitCount, 1};
  cmd->args = {appState_.Settings.WifiScan.ScanScript, appState_.Settings.WifiScan.Interface};
  startLocked(cmd, clientId, "adding wifi scan command", false);
  return cmd->id;
}

// When MakeWifiScanResult yields nothing, the previous scan is kept. dataMtx_ is taken alone,
// never together with mtx_.
void CommandManager::handledWifiScanResult(const std::string& output, const Error& err) {
  auto result = MakeWifiScanResult(output, err, appState_.Settings.WifiScan.Interface, log_);
  if (!result) return;
  std::lock_guard lk(dataMtx_);
  lastWifiScan_ = std::move(result);
}

// Returns a copy taken under dataMtx_, so later scans do not change the caller's value.
std::optional<WifiScanResult> CommandManager::lastWifiScan() const {
  std::lock_guard lk(dataMtx_);
  return lastWifiScan_;
}

// Order matters: cancel stops the command's work, then the final state goes to every client with
// an empty subscriber list, and erase comes last. With ignoreNotFound, a command that is already
// gone is not an error.
Error CommandManager::completeAndRemoveCommand(const std::string& id, const CmdExecState& state,
                                               bool ignoreNotFound) {
  log_.Debug("remove command request", {{"id", id}});
  std::lock_guard lk(mtx_);
  auto it = cmds_.find(id);
  if (it == cmds_.end()) {
    if (ignoreNotFound) return Error();
    log_.Warn("command not found", {{"id", id}});
    return ErrCommandNotFound();
  }
  // cmd refers into the table entry and stays valid until erase. After erase the CmdState lives on
  // only if a worker still holds it.
  const CmdState& cmd = *it->second;
  log_.Info("completing command", {{"id", id}, {"type", cmd.header.Type}});
  cmd.cancel();
  sendState(CommandStateMessage(cmd, state, {}, ""));
  cmds_.erase(it);
  return Error();
}

// Runs with mtx_ held but the subscriber lock already released, which keeps the lock order. It
// only cancels; the entry stays in the table until completeAndRemoveCommand removes it.
void CommandManager::afterSubscriberLeft(const CmdState& cmd, bool empty) const {
  if (!empty) return;
  if (cmd.runToComplete) {
    log_.Debug("retaining run to completion command",
               {{"id", cmd.id}, LogField::Json("args", cmd.ArgsJson())});
    return;
  }
  log_.Debug("subscriber count 0, cancelling command",
             {{"id", cmd.id}, LogField::Json("args", cmd.ArgsJson())});
  cmd.cancel();
}

Error CommandManager::unsubscribeCommandForClient(const std::string& clientId,
                                                  const std::string& id, bool ignoreNotFound) {
  log_.Debug("removing command for client", {{"clientId", clientId}, {"id", id}});
  std::lock_guard lk(mtx_);
  auto it = cmds_.find(id);
  if (it == cmds_.end()) {
    if (ignoreNotFound) return Error();
    log_.Warn("command not found for unsubscribe", {{"id", id}});
    return ErrCommandNotFound();
  }
  // RemoveSubscriber, evaluated as the argument, takes and releases the subscriber lock before the
  // rule runs.
  afterSubscriberLeft(*it->second, it->second->RemoveSubscriber(clientId));
  return Error();
}

// Visits every command, including ones the client never followed. The loop never erases, so the
// iteration stays valid.
void CommandManager::removeCommandsForClient(const std::string& clientId) {
  log_.Debug("removing commands for client", {{"clientId", clientId}});
  std::lock_guard lk(mtx_);
  for (const auto& [id, cmd] : cmds_)
    afterSubscriberLeft(*cmd, cmd->RemoveSubscriber(clientId));
}

// Every entry is reported as running, including a command already cancelled whose worker has not
// yet removed it.
std::vector<CommandState> CommandManager::getRunningCommands() {
  log_.Debug("listing commands");
  std::lock_guard lk(mtx_);
  std::vector<CommandState> list;
  for (const auto& [id, cmd] : cmds_) {
    CommandState cs;
    cs.State = kCmdRunning;
    cs.Start.Id = cmd->id;
    cs.Header = cmd->header;
    cs.Subscribers = cmd->SubscriberIds();
    list.push_back(std::move(cs));
  }
  return list;
}

// Commands without an endpoint carry an empty id and never match, so an empty endpointId is never
// busy here.
bool CommandManager::endpointBusyLocked(const std::string& endpointId) const {
  for (const auto& [id, cmd] : cmds_) {
    log_.Debug("checking command for endpoint",
               {{"endpointId", endpointId}, {"id", id}, {"type", cmd->configName}});
    if (!cmd->endpointId.empty() && cmd->endpointId == endpointId) return true;
  }
  return false;
}

// mtx_ is held through the database query as well. With an empty id, the first stored endpoint,
// say E1, is loaded; if a running command records E1, the second check answers
// ErrEndpointDownOrBusy.
Result<Endpoint> CommandManager::getEndpointIfAvailable(const std::string& endpointId) {
  std::lock_guard lk(mtx_);
  if (endpointBusyLocked(endpointId)) return ErrEndpointDownOrBusy();
  FindOptions o;
  if (!endpointId.empty()) {
    o.Where = "id = ?";
    o.Args = {endpointId};
  }
  o.Order = "rowid"; // the first stored one for an empty identifier
  o.Limit = 1;
  auto rows = Find<Endpoint>(*refDb_, o);
  // The store's error is only logged; the caller gets the generic message.
  if (!rows) {
    log_.Error("endpoint get failed", {{"error", rows.error()}, {"id", endpointId}});
    return Error::New("unable to get endpoint");
  }
  // An unknown identifier, or no stored endpoint at all for an empty one, counts as invalid
  // configuration.
  if (rows->empty()) return ErrInvalidConfiguration();
  // Commands record the endpoint they run against, so the one found for an empty identifier is
  // busy just the same.
  if (endpointId.empty() && endpointBusyLocked(rows->front().Id)) return ErrEndpointDownOrBusy();
  return std::move(rows->front());
}

// No worker is spawned, so nothing completes the command by itself; it leaves the table only
// through completeAndRemoveCommand.
void CommandManager::addCommandForTest(const std::shared_ptr<CmdState>& cmd) {
  std::lock_guard lk(mtx_);
  cmds_[cmd->id] = cmd;
}

// Subscribes to socket client events before reading. The subscription is dropped only after the
// table has been cancelled.
Error CommandManager::Run(WaitGroup& wg, const Context& appCtx) {
  log_.Debug("starting");
  auto& clients = appState_.Distributors.SocketClients;
  Chan<SocketClientEventMessage> events = clients->AddSubscriber();
  SocketClientEventMessage ev;
  for (bool reading = true; reading;) {
    switch (events.Recv(appCtx, ev)) {
    case RecvStatus::Value:
      // A client that rejoins in time is only registered again and keeps its subscriptions.
      if (ev.Event == SocketClientEvent::Gone) removeCommandsForClient(ev.ClientId);
      break;
    // A closed event channel does not end the service early: it waits for the application context
    // to end first.
    case RecvStatus::Closed:
      appCtx.Wait();
      reading = false;
      break;
    // Any other receive status stops reading at once.
    default:
      reading = false;
    }
  }
  {
    // Same shutdown as the destructor: stopped_ and the cancellations happen under one lock, so no
    // start request adds a command afterwards.
    std::lock_guard lk(mtx_);
    stopped_ = true;
    for (const auto& [id, cmd] : cmds_) {
      log_.Info("cancelling command", {{"id", id}});
      cmd->cancel();
    }
    log_.Debug("shutdown");
  }
  clients->RemoveSubscriber(events);
  // The workers end their programs and report as usual; the service has stopped once they have.
  workers_.JoinAll();
  wg.Done();
  return Error();
}

// Each dependency is created in order, and the first failure returns wrapped before anything is
// registered. The process runner is left at its default.
Result<std::shared_ptr<AppService>> CreateCommandManager(const AppState& state) {
  Logger log = GetLogger("CMDMAN");
  auto aRun = measure::CreateAnalysisRunner(state);
  if (!aRun) return Error::Wrap("unable to create analysis runner ", aRun.error());
  auto refDb = GetDatabase(state.AppDirs.Data, "refdata");
  if (!refDb) return Error::Wrap("unable to get ref data db ", refDb.error());
  auto sessionDb = GetDatabase(state.AppDirs.Data, "session");
  if (!sessionDb) return Error::Wrap("unable to get session db ", sessionDb.error());

  auto mgr = std::make_shared<CommandManager>(state, log, *refDb, *sessionDb, *aRun);
  ApiRegistration reg;
  reg.Name = "command";
  // The closure holds a shared_ptr, keeping the manager alive as long as the registration function
  // exists.
  reg.Func = [mgr](web::RouterGroup& api, web::AuthHandler& auth) { mgr->registerApi(api, auth); };
  if (Error err = state.Channels->QueueApiRegistration(std::move(reg)))
    return Error::Wrap("unable to queue api registration ", err);
  return std::shared_ptr<AppService>(mgr);
}

} // namespace agent
