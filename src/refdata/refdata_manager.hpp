#pragma once
// The reference data service: floor plans, parameter sets, test endpoints and metric sets in
// database "refdata", offered over the REST API (mode prb only).
#include <memory>

#include "core/app_service.hpp"
#include "core/app_state.hpp"
#include "core/result.hpp"

namespace agent {

// Queues the route registrations "levelplans", "metrics", "parameters" and "endpoints", then
// opens and migrates database "refdata". Errors: "unable to queue api registration %v %w",
// "unable to get ref data db %w", "unable to init ref data db %w".
Result<std::shared_ptr<AppService>> CreateRefDataManager(const AppState& state);

} // namespace agent
