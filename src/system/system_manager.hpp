#pragma once
// The system manager (both modes): the device's state from the state-refresh script, the iperf3
// version, Wi-Fi power saving and interfaces kept up through the system-control script, each
// Wi-Fi link reading forwarded to all clients as "wlinkd", and the routes under /api/sys and,
// through the network configuration manager it owns, /api/net.
#include <memory>

#include "core/app_service.hpp"
#include "core/app_state.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace agent {

// Queues the API registration "system", creates the network configuration manager and the timed
// events "iface_raise" (when interfaces are configured) and "system_state". Errors: "unable to
// queue api registration %w", "unable to create network config manager %w", or a refused timed
// event.
Result<std::shared_ptr<AppService>> CreateSystemManager(const AppState& state);
// The same with the given process runner (tests).
Result<std::shared_ptr<AppService>> CreateSystemManager(const AppState& state,
                                                        ProcessRunner& runner);

} // namespace agent
