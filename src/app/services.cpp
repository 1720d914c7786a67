/*
 * Builds the list of service constructors for a mode, in the order main creates them and stops at
 * the first failure: four shared services first, then two more for mode "prb" or one for mode
 * "rsp"; any other mode gets only the shared four.
 */
#include "app/services.hpp"

#include "command/command_manager.hpp"
#include "l4server/l4_server_manager.hpp"
#include "refdata/refdata_manager.hpp"
#include "session/session_manager.hpp"
#include "system/system_manager.hpp"
#include "web/web_server.hpp"
#include "wifilink/wifi_link_monitor.hpp"

namespace agent {

std::vector<ServiceFactory> ServiceFactories(const APP_MODE& mode) {
  std::vector<ServiceFactory> list = {
      {"webserver setup failed", CreateWebServer},
      {"system manager setup failed", CreateSystemManager},
      {"refdata setup failed", CreateRefDataManager},
      {"command manager setup failed", CreateCommandManager},
  };
  if (mode == "prb") {
    list.push_back({"wifi link setup failed", CreateWifiGenerator});
    list.push_back({"session manager setup failed", CreateSessionManager});
  } else if (mode == "rsp") {
    list.push_back({"l4 server setup failed", CreateL4ServerManager});
  }
  return list;
}

} // namespace agent
