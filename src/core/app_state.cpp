/*
 * Builds the shared application state and tears it down. Both global queues refuse a write when
 * they are full or closed, and the refusal is one shared sentinel error. Destroy runs at most once
 * per AppState copy and resets the distributors and queues that all copies share.
 */
#include "core/app_state.hpp"

#include "core/logger.hpp"
#include "core/utils.hpp"

namespace agent {

const Error& GlobalChannels::ErrUnableToWrite() {
  static const Error e = Error::New("unable to write to channel");
  return e;
}

Error GlobalChannels::QueueApiRegistration(ApiRegistration reg) {
  // TrySend never blocks, so a full or closed queue fails at once instead of waiting.
  return apiRegistration_.TrySend(std::move(reg)) ? Error() : ErrUnableToWrite();
}

Error GlobalChannels::QueueSocketMessage(SocketMessage msg) {
  return socketMessage_.TrySend(std::move(msg)) ? Error() : ErrUnableToWrite();
}

AppState CreateAppState(const APP_MODE& mode, const AppFlags& flags, const AppSettings& settings,
                        const AppDirectories& dirs, int forcedSec) {
  AppState s;
  s.Mode = mode;
  s.Settings = settings;
  s.AppDirs = dirs;
  s.Flags = flags;
  s.RunId = RandomString(20);
  s.Shutdown = ShutdownHandler::Create(forcedSec);
  s.Distributors.Wifi = NewDistributor<WifiLinkResult>();
  s.Distributors.SocketClients = NewDistributor<SocketClientEventMessage>();
  s.Channels = std::make_shared<GlobalChannels>();
  Logger().Info("state setup complete");
  return s;
}

void AppState::Destroy() {
  Logger root;
  // The flag lives in this copy only, but the distributors and queues it resets are shared by
  // every copy.
  if (destroyed) {
    root.Warn("destroy called on already destoyed app state, ignoring");
    return;
  }
  destroyed = true;
  root.Info("destroying app state");
  (void)root.Sync();
  if (Distributors.Wifi) Distributors.Wifi->Reset();
  if (Distributors.SocketClients) Distributors.SocketClients->Reset();
  if (Channels) Channels->Destroy();
}

} // namespace agent
