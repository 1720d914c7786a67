#pragma once
// One SQLite connection shared by every thread of the process.
#include <memory>
#include <string>

#include <SQLiteCpp/Database.h>

#include "core/result.hpp"

namespace agent {

// Milliseconds a connection waits for a lock held by another connection before failing.
inline constexpr int kDbBusyTimeoutMs = 5000;

// A shared database handle. SQLite runs in serialized mode, so one connection may be used from
// several threads at once; Close is for process exit, when no other thread uses the handle.
class Database {
public:
  // Opens or creates the file at path (read-write, serialized threading, the busy timeout) with
  // foreign-key enforcement off. Errors carry SQLite's text.
  static Result<std::shared_ptr<Database>> Open(const std::string& path);

  const std::string& Path() const { return path_; }
  bool IsOpen() const { return db_ != nullptr; }
  // The connection; only while IsOpen().
  SQLite::Database& Sql() const { return *db_; }
  // Closes the connection; true when this call closed it, false when it was already closed.
  bool Close();

private:
  Database(std::string path, std::unique_ptr<SQLite::Database> db)
      : path_(std::move(path)), db_(std::move(db)) {}

  std::string path_;
  std::unique_ptr<SQLite::Database> db_;
};

} // namespace agent
