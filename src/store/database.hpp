#pragma once
// One SQLite connection shared by every thread of the process.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <SQLiteCpp/Database.h>

#include "core/result.hpp"
#include "store/db_logger.hpp"

namespace agent {

// Milliseconds a connection waits for a lock held by another connection before failing.
inline constexpr int kDbBusyTimeoutMs = 5000;

// A shared database handle. Thread-safe: every use of the connection holds the handle's lock, so
// a transaction runs from BEGIN to COMMIT without statements of other threads inside it. Close
// is for process exit, when no other thread uses the handle.
class Database {
public:
  // Opens or creates the file at path (read-write, serialized threading, the busy timeout) with
  // foreign-key enforcement off. Errors carry SQLite's text.
  static Result<std::shared_ptr<Database>> Open(const std::string& path, DbLogger log = {});

  const std::string& Path() const { return path_; }
  // The adapter that statement traces go to.
  const DbLogger& Log() const { return log_; }
  bool IsOpen() const { return db_ != nullptr; }
  // The connection; only while IsOpen().
  SQLite::Database& Sql() const { return *db_; }
  // Closes the connection; true when this call closed it, false when it was already closed.
  bool Close();

  // Holds the connection for the caller; recursive, so a transaction's body may take it again.
  std::unique_lock<std::recursive_mutex> Lock() const { return std::unique_lock(mu_); }

  // Runs body in one transaction: committed when it returns no error, rolled back otherwise
  // (also when it throws). Inside another transaction the body simply joins the outer one.
  Error Transaction(const std::function<Error()>& body);

private:
  Database(std::string path, std::unique_ptr<SQLite::Database> db, DbLogger log)
      : path_(std::move(path)), log_(std::move(log)), db_(std::move(db)) {}

  std::string path_;
  DbLogger log_;
  mutable std::recursive_mutex mu_;      // guards the connection's use and depth_
  std::unique_ptr<SQLite::Database> db_; // closed only at exit
  int depth_ = 0;                        // nesting of Transaction calls
};

} // namespace agent
