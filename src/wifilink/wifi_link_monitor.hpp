#pragma once
// The Wi-Fi link monitor (mode prb): a reading of the link every "RefreshFreqSec" seconds,
// published on the application state's Wifi distributor.
#include <memory>

#include "core/app_service.hpp"
#include "core/app_state.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace agent {

// Builds the service with its provider and the timed event "wlink_gen". Errors: "unsupported
// wifi link mode %v", "regex compilation failed", or the refused timed event.
Result<std::shared_ptr<AppService>> CreateWifiGenerator(const AppState& state);
// The same with the given process runner (tests).
Result<std::shared_ptr<AppService>> CreateWifiGenerator(const AppState& state,
                                                        ProcessRunner& runner);

} // namespace agent
