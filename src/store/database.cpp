#include "store/database.hpp"

#include <sqlite3.h>

#include <exception>

namespace agent {

Result<std::shared_ptr<Database>> Database::Open(const std::string& path) {
  try {
    auto db = std::make_unique<SQLite::Database>(
        path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, kDbBusyTimeoutMs);
    // Constraints are declared in the schema but not enforced: owners delete dependants
    // themselves. Set explicitly so a library built with enforcement on changes nothing.
    db->exec("PRAGMA foreign_keys = OFF");
    return std::shared_ptr<Database>(new Database(path, std::move(db)));
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

bool Database::Close() {
  if (!db_) return false;
  db_.reset();
  return true;
}

} // namespace agent
