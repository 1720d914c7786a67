/*
 * Opens the process's SQLite connection and runs transactions on it. Transaction holds the
 * handle's recursive lock for the whole body, so other threads wait. A nested call on the same
 * thread sees depth_ above zero and just runs its body inside the outer transaction. Close takes
 * the same lock, and any later Transaction fails with "database is closed".
 */
#include "store/database.hpp"

#include <sqlite3.h>

#include <exception>

namespace agent {

Result<std::shared_ptr<Database>> Database::Open(const std::string& path, DbLogger log) {
  try {
    auto db = std::make_unique<SQLite::Database>(
        path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, kDbBusyTimeoutMs);
    // Constraints are declared in the schema but not enforced: owners delete dependants
    // themselves. Set explicitly so a library built with enforcement on changes nothing.
    db->exec("PRAGMA foreign_keys = OFF");
    return std::shared_ptr<Database>(new Database(path, std::move(db), std::move(log)));
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

Error Database::Transaction(const std::function<Error()>& body) {
  auto lk = Lock();
  if (!db_) return Error::New("database is closed");
  if (depth_ > 0) return body();
  try {
    // IMMEDIATE takes the write lock at the start, so a conflict fails here, after the busy
    // timeout, before the body has run.
    db_->exec("BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  depth_++;
  Error err;
  try {
    err = body();
  } catch (const std::exception& e) {
    err = Error::New(e.what());
  }
  depth_--;
  try {
    db_->exec(err ? "ROLLBACK" : "COMMIT");
  } catch (const std::exception& e) {
    // A failed COMMIT becomes the error, and a rollback is attempted with its own failure ignored.
    // If ROLLBACK fails after a body error, the body's error is kept.
    if (!err) {
      err = Error::New(e.what());
      try {
        db_->exec("ROLLBACK");
      } catch (const std::exception&) {
      }
    }
  }
  return err;
}

bool Database::Close() {
  auto lk = Lock();
  if (!db_) return false;
  db_.reset();
  return true;
}

} // namespace agent
