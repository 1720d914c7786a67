/*
 * Keeps one Database handle per name for the whole process. GetDatabase checks its arguments and
 * returns the cached handle if there is one. Otherwise it creates the "db" subdirectory, builds a
 * logger adapter and installs it as the process default, opens the file and caches the handle.
 * Cleanup closes every cached handle.
 */
#include "store/database_registry.hpp"

#include <fmt/core.h>

#include "core/fs_utils.hpp"
#include "core/logger.hpp"
#include "core/utils.hpp"

namespace agent {
namespace {

constexpr const char* kDbDirectory = "db";

// The connection string: the file path with a query the connection ignores; it is what the
// open message shows.
std::string connectionString(const std::string& dbDir, const DB_TYPE& name) {
  // For the name "session" this gives "<dbDir>/session.db?_foreign_keys=on".
  return JoinPath(dbDir, fmt::format("{}.db?_foreign_keys=on", name));
}

// The file named by a connection string: the part before the query.
std::string fileOf(const std::string& connection) {
  // With no '?', find returns npos and substr keeps the whole string.
  return connection.substr(0, connection.find('?'));
}

} // namespace

Result<std::shared_ptr<Database>> DatabaseRegistry::GetDatabase(const std::string& directory,
                                                                const DB_TYPE& name) {
  if (name.empty() || directory.empty()) return Error::New("database directory and name required");
  std::lock_guard lk(mu_);
  if (auto it = handles_.find(name); it != handles_.end()) return it->second;

  auto dbDir = CreateSubDirectory(directory, kDbDirectory);
  if (!dbDir) return dbDir.error();

  const Logger log = GetLogger("DBASE");
  DbLogger dbLog = NewDbLogger(log);
  // Each first open of a name replaces the process-wide default adapter with this one.
  dbLog.SetAsDefault();
  dbLog.IgnoreRecordNotFoundError = true;
  dbLog.SkipTrace = true;

  const std::string connection = connectionString(*dbDir, name);
  auto db = Database::Open(fileOf(connection), dbLog);
  // On failure handles_ is left unchanged, so a later call for the same name tries to open it
  // again.
  if (!db) return Join(Error::New("unexpected db error"), db.error());

  handles_.emplace(name, *db);
  log.Infof("created db '{}' at {}", name, connection);
  return *db;
}

void DatabaseRegistry::Cleanup() {
  for (auto& [name, db] : handles_)
    if (db) db->Close();
}

DatabaseRegistry& Databases() {
  static DatabaseRegistry registry;
  return registry;
}

Result<std::shared_ptr<Database>> GetDatabase(const std::string& directory, const DB_TYPE& name) {
  return Databases().GetDatabase(directory, name);
}

void Cleanup() { Databases().Cleanup(); }

} // namespace agent
