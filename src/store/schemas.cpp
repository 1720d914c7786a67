/*
 * Names the record types that each database holds and migrates their tables. The order of types in
 * each list is the order handed to AutoMigrate, which keeps it except where a parent table must
 * come first.
 */
#include "store/schemas.hpp"

#include <mutex>

#include "model/refdata_records.hpp"
#include "model/server_records.hpp"
#include "model/session_records.hpp"
#include "store/database_registry.hpp"
#include "store/repository.hpp"

namespace agent {

Error MigrateRefData(Database& db) {
  return MigrateRecords<LevelPlan, TestingParameters, Metric, MetricSet, Endpoint>(db);
}

Error MigrateSession(Database& db) {
  return MigrateRecords<Session, SessionPlan, SessionSequence, SessionLocation, SessionTest,
                        TestLocation>(db);
}

Error MigrateServer(Database& db) { return MigrateRecords<L4TestingEndpoint>(db); }

Result<std::shared_ptr<Database>> GetKeyValDatabase(const std::string& directory) {
  // Held across the lookup and the migration, so two concurrent first callers cannot migrate the
  // keyval table at the same time.
  static std::mutex mu; // serialises the migration
  std::lock_guard lk(mu);
  auto db = GetDatabase(directory, "keyval");
  if (!db) return Error::Wrap("unable to get keyval server db ", db.error());
  if (Error err = MigrateRecords<KeyValDbEntry>(**db))
    return Error::Wrap("unable to init keyval server db ", err);
  return *db;
}

} // namespace agent
