#pragma once
// The databases of the process by name: the first request for a name opens "<name>.db" in the
// directory "db" under the data directory, later requests get the same handle.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.hpp"
#include "store/database.hpp"

namespace agent {

// A database name: "refdata", "session", "server" or "keyval".
using DB_TYPE = std::string;

// Thread-safe: one lock serialises every GetDatabase call, the file open included.
class DatabaseRegistry {
public:
  // The shared handle for name under directory, opening it on first use.
  // Errors: "database directory and name required", the directory creation's error, or
  // "unexpected db error" joined with the cause. Nothing is stored on failure.
  Result<std::shared_ptr<Database>> GetDatabase(const std::string& directory, const DB_TYPE& name);

  // Closes every handle opened so far; entries stay, so each is closed once however often this
  // runs. Takes no lock: for process exit, after every user has returned.
  void Cleanup();

private:
  std::mutex mu_;                                        // guards handles_ and opening
  std::map<DB_TYPE, std::shared_ptr<Database>> handles_; // never emptied
};

// The process-wide registry.
DatabaseRegistry& Databases();

// GetDatabase on the process-wide registry.
Result<std::shared_ptr<Database>> GetDatabase(const std::string& directory, const DB_TYPE& name);
// Cleanup on the process-wide registry; start-up runs it once when all services have returned.
void Cleanup();

} // namespace agent
