#include "core/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <vector>

namespace agent {

namespace fs = std::filesystem;

namespace {
Error sysError(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Length of the backup time stamp YYYY-MM-DDTHH-MM-SS.mmm.
constexpr size_t kStampLen = 23;

// True when s has the shape of a backup time stamp, so that other files are never removed.
bool isStamp(std::string_view s) {
  static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    bool ok = shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Creates dir and any missing parents with mode 0755 (less the umask); existing directories
// keep their permissions.
bool makeDirs(const fs::path& dir) {
  if (dir.empty()) return true;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (dir.has_parent_path() && dir.parent_path() != dir && !makeDirs(dir.parent_path()))
    return false;
  if (::mkdir(dir.c_str(), 0755) == 0) return true;
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// base name without extension, and the extension, of the live file
void splitName(const std::string& path, std::string& prefix, std::string& ext) {
  fs::path p(path);
  ext = p.extension().string();
  prefix = p.stem().string() + "-";
}
} // namespace

RotatingFile::RotatingFile(std::string path, size_t maxBytes, int maxBackups)
    : path_(std::move(path)), maxBytes_(maxBytes), maxBackups_(maxBackups) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::BackupName(const std::string& path, int64_t unixMillis) {
  std::string prefix, ext;
  splitName(path, prefix, ext);
  time_t secs = static_cast<time_t>(unixMillis / 1000);
  struct tm tmv;
  gmtime_r(&secs, &tmv);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tmv);
  char ms[8];
  snprintf(ms, sizeof ms, ".%03d", static_cast<int>(unixMillis % 1000));
  return (fs::path(path).parent_path() / (prefix + stamp + ms + ext)).string();
}

Error RotatingFile::Rotate() {
  std::lock_guard lk(mu_);
  return rotateLocked();
}

Error RotatingFile::rotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!makeDirs(fs::path(path_).parent_path()))
    return sysError("can't make directories for new logfile");
  mode_t mode = 0600;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    // Two rotations within one millisecond would give the same name; the later backup takes
    // the next free millisecond instead of replacing the earlier one, and stays newer than
    // every backup made before it so that pruning removes the oldest.
    int64_t at = std::max(nowMillis(), lastBackupMillis_ + 1);
    std::string backup = BackupName(path_, at);
    while (::access(backup.c_str(), F_OK) == 0)
      backup = BackupName(path_, ++at);
    if (::rename(path_.c_str(), backup.c_str()) != 0) return sysError("can't rename log file");
    lastBackupMillis_ = at;
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return sysError("can't open new logfile");
  ::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  removeOldBackups();
  return Error();
}

void RotatingFile::removeOldBackups() {
  if (maxBackups_ <= 0) return;
  std::string prefix, ext;
  splitName(path_, prefix, ext);
  fs::path dir = fs::path(path_).parent_path();
  if (dir.empty()) dir = ".";
  std::vector<std::string> backups;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() == prefix.size() + kStampLen + ext.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - ext.size(), ext.size(), ext) == 0 &&
        isStamp(std::string_view(name).substr(prefix.size(), kStampLen)))
      backups.push_back(name);
  }
  // The time stamp sorts as text; newest first.
  std::sort(backups.begin(), backups.end(), std::greater<>());
  for (size_t i = static_cast<size_t>(maxBackups_); i < backups.size(); i++)
    fs::remove(dir / backups[i], ec);
}

Error RotatingFile::openExistingOrNew(size_t writeLen) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return rotateLocked();
  if (st.st_size > 0 && static_cast<size_t>(st.st_size) + writeLen > maxBytes_)
    return rotateLocked();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return rotateLocked();
  fd_ = fd;
  size_ = static_cast<size_t>(st.st_size);
  return Error();
}

Error RotatingFile::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) {
    if (auto err = openExistingOrNew(data.size())) return err;
  }
  // An entry larger than the limit goes into a file of its own, but an empty file is never
  // moved to a backup: that would push a real backup out for nothing.
  if (size_ > 0 && size_ + data.size() > maxBytes_) {
    if (auto err = rotateLocked()) return err;
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write log file");
    }
    p += n;
    left -= static_cast<size_t>(n);
    size_ += static_cast<size_t>(n);
  }
  return Error();
}

Error RotatingFile::Sync() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0 && ::fsync(fd_) != 0) return sysError("sync log file");
  return Error();
}

} // namespace agent
