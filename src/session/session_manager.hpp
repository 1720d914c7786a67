#pragma once
// The session manager service: survey sessions with their plans, sequences, locations and stored
// test results in the session database, offered over the route group "/api/sessions" (mode prb).
#include <memory>

#include "core/app_service.hpp"
#include "core/app_state.hpp"
#include "core/result.hpp"

namespace agent {

// Queues the "session" routes, then gets and migrates database "session" and gets "refdata"
// (where the level plans copied into sessions live). Errors: "unable to queue api registration
// %w", "unable to get session db %w", "unable to init session db %w", "unable to get ref data db
// %w".
Result<std::shared_ptr<AppService>> CreateSessionManager(const AppState& state);

} // namespace agent
