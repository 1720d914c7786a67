#pragma once
// A log file that rotates by size: when a write would take it past the limit, the file is
// renamed to <base>-<UTC time>.log and a new one begun; at most maxBackups backups are kept.
// Thread-safe.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace agent {

class RotatingFile {
public:
  // path is the live file, for example /var/log/agent/app.log.
  RotatingFile(std::string path, size_t maxBytes, int maxBackups);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Moves the current file (if any) to a backup and starts a new one.
  Error Rotate();
  Error Write(std::string_view data);
  Error Sync();

  // The backup name for a rotation at the given Unix time in milliseconds.
  static std::string BackupName(const std::string& path, int64_t unixMillis);

private:
  Error openExistingOrNew(size_t writeLen);
  Error rotateLocked();
  void removeOldBackups();

  std::mutex mu_;
  std::string path_;
  size_t maxBytes_;
  int maxBackups_;
  int fd_ = -1;                  // guarded by mu_
  size_t size_ = 0;              // guarded by mu_
  int64_t lastBackupMillis_ = 0; // time stamp of the latest backup name used; guarded by mu_
};

} // namespace agent
