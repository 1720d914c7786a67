#pragma once
// The system manager's class, shared by its service part and its routes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_service.hpp"
#include "core/app_state.hpp"
#include "core/logger.hpp"
#include "core/process.hpp"
#include "core/timed_event_manager.hpp"
#include "model/wifi_link.hpp"
#include "system/net_config_manager.hpp"
#include "system/system_records.hpp"

namespace agent {

namespace web {
class RouterGroup;
class AuthHandler;
struct Request;
struct Response;
} // namespace web

// Thread-safety: the state summary, the latest Wi-Fi link, the monitor cache and the iperf3
// version are written by the timer and Run threads and read by request threads; each is read and
// replaced as a whole under mu_, and nothing is run while mu_ is held.
class SystemManager final : public AppService {
public:
  SystemManager(const AppState& state, Logger log, std::shared_ptr<NetConfigurator> netCfg,
                ProcessRunner& runner);

  // Adds the timed events; a refused one is returned.
  Error AddTimers();
  Error Run(WaitGroup& wg, const Context& appCtx) override;
  void RegisterRoutes(web::RouterGroup& api, web::AuthHandler& auth);

private:
  // Device work.
  std::string readIperfVersion(const Context& ctx);
  void setWifiPowerSaveOff(const Context& ctx);
  void raiseNetworkInterfaces(const Context& ctx);
  void refreshSystemState(const Context& ctx);
  Error systemCommand(const Context& ctx, int timeoutSec, std::vector<std::string> args);

  // Routes.
  void handleVersion(web::Request& req, web::Response& res);
  void handleMode(web::Request& req, web::Response& res);
  void handleMonitor(web::Request& req, web::Response& res);
  void handleInfo(web::Request& req, web::Response& res);
  void handleUpdate(web::Request& req, web::Response& res);
  void handleControl(web::Request& req, web::Response& res);
  void handleInterfaces(web::Request& req, web::Response& res);
  void handleGetConfig(web::Request& req, web::Response& res);
  void handleSetConfig(web::Request& req, web::Response& res);
  void handleDeleteConfig(web::Request& req, web::Response& res);
  Error handleTimeSync(const std::string& cmd, const std::string& data);

  AppState state_;
  Logger log_;
  std::shared_ptr<NetConfigurator> netCfgMgr_;
  ProcessRunner& runner_;
  bool ignoreDebug_;
  std::unique_ptr<TimedEventManager> tmMgr_;

  std::mutex mu_;                                    // guards the four fields below
  SystemState sysState_;                             // latest state read; empty until then
  std::optional<WifiLinkData> wifiLink_;             // latest successful reading
  std::optional<std::vector<MonitorValue>> monitor_; // null until read with commands
  std::string iperfVer_;                             // "Unknown" when it could not be read
};

} // namespace agent
