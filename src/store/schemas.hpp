#pragma once
// The tables of each database and the key-value database of the test endpoint.
#include <memory>
#include <string>

#include "core/result.hpp"
#include "store/database.hpp"

namespace agent {

// Reference data: plans, parameter sets, metrics and their sets, endpoints.
Error MigrateRefData(Database& db);
// Sessions with their plans, sequences, locations, tests and test locations.
Error MigrateSession(Database& db);
// The test endpoint's iperf3 server endpoints.
Error MigrateServer(Database& db);

// Database "keyval" under directory with its table migrated; one caller at a time.
// Errors: "unable to get keyval server db %w", "unable to init keyval server db %w".
Result<std::shared_ptr<Database>> GetKeyValDatabase(const std::string& directory);

} // namespace agent
