#pragma once
// The application state handed by copy to every service. Copies share the distributors, the
// global queues and the shutdown handler; the rest is fixed after start-up.
#include <memory>
#include <string>

#include "core/distributor.hpp"
#include "core/global_channels.hpp"
#include "core/settings.hpp"
#include "core/shutdown_handler.hpp"
#include "core/socket_message.hpp"
#include "model/wifi_link.hpp"

namespace agent {

struct DistributorSet {
  std::shared_ptr<Distributor<WifiLinkResult>> Wifi;
  std::shared_ptr<Distributor<SocketClientEventMessage>> SocketClients;
};

struct AppState {
  bool destroyed = false;
  APP_MODE Mode;
  AppSettings Settings;
  AppDirectories AppDirs;
  AppFlags Flags;
  DistributorSet Distributors;
  std::shared_ptr<GlobalChannels> Channels;
  std::shared_ptr<ShutdownHandler> Shutdown;
  std::string RunId; // 20 random letters, new at every start

  // Flushes the log, resets both distributors and closes the global queues; once.
  void Destroy();
};

// Builds the state: a new RunId, a shutdown handler with forcedSec of forced termination
// (10 s in the agent), empty distributors and the two queues. Logs "state setup complete".
AppState CreateAppState(const APP_MODE& mode, const AppFlags& flags, const AppSettings& settings,
                        const AppDirectories& dirs, int forcedSec = 10);

} // namespace agent
