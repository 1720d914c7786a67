#include "app/services.hpp"

#include "command/command_manager.hpp"
#include "refdata/refdata_manager.hpp"
#include "session/session_manager.hpp"
#include "system/system_manager.hpp"
#include "web/web_server.hpp"
#include "wifilink/wifi_link_monitor.hpp"

namespace agent {

namespace {

// Stands in for a service whose subsystem is not part of this build yet: it holds no resources
// and stops as soon as the application context ends.
class IdleService : public AppService {
public:
  Error Run(WaitGroup& wg, const Context& appCtx) override {
    appCtx.Wait();
    wg.Done();
    return Error();
  }
};

Result<std::shared_ptr<AppService>> createIdle(const AppState&) {
  return std::shared_ptr<AppService>(std::make_shared<IdleService>());
}

} // namespace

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
    list.push_back({"l4 server setup failed", createIdle});
  }
  return list;
}

} // namespace agent
