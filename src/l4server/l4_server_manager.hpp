#pragma once
// The test endpoint service (mode rsp): keeps the configured iperf3 servers running on their
// ports and addresses, lends one-shot instances to analysers, manages the API keys and offers
// all of it under "/api/l4server".
#include <memory>

#include "core/app_service.hpp"
#include "core/app_state.hpp"
#include "core/result.hpp"

namespace agent {

// Creates the pid directory "l4pid" under the data directory, opens databases "server" and
// "keyval", queues the route registration "l4svr" and prepares the periodic checks "l4_check"
// and "l4_dynamic_check". Errors: "unable to create l4 server data dir: %w",
// "unable to get server db %w", "unable to init server db %w", the key-value database's error,
// "unable to queue api registration %w", or a failure to add a check.
Result<std::shared_ptr<AppService>> CreateL4ServerManager(const AppState& state);

} // namespace agent
