#pragma once
// The command manager: the service through which WebSocket clients start commands on the device
// (ping, Wi-Fi log, Wi-Fi scan, ...), follow their output and stop them. It owns the table of
// running commands, the routes under "/api/cmd", the subscriber bookkeeping that cancels a
// command nobody follows any more, and the reaction to clients that are gone for good.
//
// Thread-safety: every operation may be called from any thread. Locks: mtx_ (the command table)
// before a command's subscriber lock, never the other way round; dataMtx_ (the last Wi-Fi scan)
// is never held together with another lock. Workers never hold a subscriber lock while they
// end a command.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command/cmd_state.hpp"
#include "command/command_records.hpp"
#include "command/command_workers.hpp"
#include "command/wifi_scan.hpp"
#include "command/worker_group.hpp"
#include "core/app_service.hpp"
#include "core/app_state.hpp"
#include "core/logger.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "measure/analysis_runner.hpp"
#include "model/endpoint_records.hpp"
#include "model/refdata_records.hpp"
#include "store/database.hpp"

namespace agent {

// Creates the service: creates the analysis runner, opens the databases "refdata" and "session"
// and queues the route registration "command". Errors: "unable to create analysis runner %w",
// "unable to get ref data db %w", "unable to get session db %w",
// "unable to queue api registration %w".
Result<std::shared_ptr<AppService>> CreateCommandManager(const AppState& state);

class CommandManager : public AppService,
                       public CommandCompleter,
                       public std::enable_shared_from_this<CommandManager> {
public:
  CommandManager(const AppState& state, Logger log, std::shared_ptr<Database> refDb,
                 std::shared_ptr<Database> sessionDb,
                 std::shared_ptr<measure::AnalysisRunner> aRun = nullptr,
                 ProcessRunner& runner = DefaultProcessRunner());
  // Cancels the commands still running and waits for their workers.
  ~CommandManager() override;

  // Follows client departures until appCtx ends, then cancels every command and waits for the
  // workers to end.
  Error Run(WaitGroup& wg, const Context& appCtx) override;

  // Adds the "/cmd" group under "/api"; the routes of the mode.
  void registerApi(web::RouterGroup& api, web::AuthHandler& auth);

  // The start operations; each answers the command identifier.
  Result<std::string> handlePingCommandRequest(const std::string& clientId,
                                               const CmdExecLimit& limitType, int64_t limitValue,
                                               const PingConfig& config);
  Result<std::string> handleWifiLogCommandRequest(const std::string& clientId,
                                                  const CmdExecLimit& limitType, int64_t limitValue,
                                                  int64_t historyMinutes);
  Result<std::string> handleWifiScanCommandRequest(const std::string& clientId,
                                                   const CmdExecLimit& limitType,
                                                   int64_t limitValue);

  // The network test: repeats the analysis of the request's parameter set against the endpoint
  // until the request's limit and stores every result in the session. Errors:
  // ErrInvalidConfiguration (incomplete request, unknown endpoint or parameter set),
  // ErrEndpointDownOrBusy, "unable to get endpoint", the store's error reading parameters.
  Result<std::string>
  handleSessionTestCommandRequest(const std::string& clientId,
                                  const CommandRequest<NetworkAnalysisConfig>& req);
  // The operator of a running network test reached another location. Errors:
  // ErrCommandNotFound, "invalid command type", "invalid command state".
  Error handleSessionTestLocationUpdate(const std::string& clientId, const std::string& id,
                                        const std::string& locationId);
  // A steady load towards the endpoint until the command is cancelled.
  Result<std::string> handleNetworkLoadCommandRequest(const std::string& clientId,
                                                      const CmdExecLimit& limitType,
                                                      int64_t limitValue,
                                                      const NetworkLoadConfig& config);
  // A short latency and UDP test against the endpoint, answered when the first result is in or
  // after timeoutSec (10 when 0 or less). The dynamic variant runs through a reserved dynamic
  // instance and reports whether that worked.
  Result<EndpointCheckResult>
  handleEndpointCheckCommandRequest(const std::string& clientId, const CmdExecLimit& limitType,
                                    int64_t limitValue, const std::string& endpointId,
                                    const std::string& iface, int64_t timeoutSec);
  Result<DynamicEndpointCheckResult> handleDynamicEndpointCheckCommandRequest(
      const std::string& clientId, const CmdExecLimit& limitType, int64_t limitValue,
      const std::string& endpointId, const std::string& iface, int64_t timeoutSec);

  // Ends a command: cancels it, reports the final state to every client and removes it.
  // ErrCommandNotFound when the identifier is unknown and ignoreNotFound is false.
  Error completeAndRemoveCommand(const std::string& id, const CmdExecState& state,
                                 bool ignoreNotFound) override;
  // Removes one client from one command; a command left without subscribers is cancelled
  // unless it runs to completion.
  Error unsubscribeCommandForClient(const std::string& clientId, const std::string& id,
                                    bool ignoreNotFound);
  // Removes one client from every command, with the same rule.
  void removeCommandsForClient(const std::string& clientId);
  // Every command in the table, with state "running".
  std::vector<CommandState> getRunningCommands();
  // The endpoint with that identifier (the first stored one for an empty identifier) unless a
  // running command uses it. Errors: ErrEndpointDownOrBusy, ErrInvalidConfiguration,
  // "unable to get endpoint".
  Result<Endpoint> getEndpointIfAvailable(const std::string& endpointId);
  // The result of the most recent scan that was not cancelled.
  std::optional<WifiScanResult> lastWifiScan() const;

  // Puts a prepared command in the table without a worker; for tests of the table operations.
  void addCommandForTest(const std::shared_ptr<CmdState>& cmd);

private:
  // Stores the command, starts its worker and sends "starting" to the client; mtx_ held.
  void startLocked(const std::shared_ptr<CmdState>& cmd, const std::string& clientId,
                   const char* addingMessage, bool broadcasting);
  // The running command of a type, if any; mtx_ held.
  std::shared_ptr<CmdState> findByTypeLocked(const CmdType& type) const;
  // The retain-or-cancel rule after a subscriber left; the command's subscriber lock released.
  void afterSubscriberLeft(const CmdState& cmd, bool empty) const;
  void handledWifiScanResult(const std::string& output, const Error& err);
  // True when a command in the table uses the endpoint; mtx_ held.
  bool endpointBusyLocked(const std::string& endpointId) const;
  // The parameter set with that identifier (the first stored one for an empty identifier).
  Result<TestingParameters> getParameters(const std::string& id);
  // What the analysis runner uses of a command.
  static measure::AnalysisCommand analysisCommand(const std::shared_ptr<CmdState>& cmd);
  Result<DynamicEndpointCheckResult>
  runEndpointCheck(const std::string& clientId, const EndpointCheckConfig& config, bool dynamic);
  void sendState(const SocketMessage& msg) const;
  WorkerEnv workerEnv();

  AppState appState_;
  Logger log_;
  std::shared_ptr<Database> refDb_;
  std::shared_ptr<Database> sessionDb_;
  std::shared_ptr<measure::AnalysisRunner> aRun_; // joins its runs when it goes, after workers_
  ProcessRunner& runner_;
  std::string wifiLogPrefix_;

  std::mutex mtx_;                                        // guards cmds_ and stopped_
  std::map<std::string, std::shared_ptr<CmdState>> cmds_; // by command identifier
  bool stopped_ = false;                                  // Run has ended: no new commands

  mutable std::mutex dataMtx_; // guards lastWifiScan_
  std::optional<WifiScanResult> lastWifiScan_;

  WorkerGroup workers_; // last member: its threads are joined before the rest goes
};

} // namespace agent
