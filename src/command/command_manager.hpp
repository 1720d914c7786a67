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
#include "model/refdata_records.hpp"
#include "store/database.hpp"

namespace agent {

// Creates the service: opens the databases "refdata" and "session" and queues the route
// registration "command". Errors: "unable to get ref data db %w", "unable to get session db %w",
// "unable to queue api registration %w".
Result<std::shared_ptr<AppService>> CreateCommandManager(const AppState& state);

class CommandManager : public AppService,
                       public CommandCompleter,
                       public std::enable_shared_from_this<CommandManager> {
public:
  CommandManager(const AppState& state, Logger log, std::shared_ptr<Database> refDb,
                 std::shared_ptr<Database> sessionDb,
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
  void sendState(const SocketMessage& msg) const;
  WorkerEnv workerEnv();

  AppState appState_;
  Logger log_;
  std::shared_ptr<Database> refDb_;
  std::shared_ptr<Database> sessionDb_;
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
