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
#include <vector>

namespace agent {

namespace fs = std::filesystem;

namespace {
Error sysError(const std::string& what) {
  return Error::New(what + ": " + std::strerror(errno));
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  std::error_code ec;
  fs::create_directories(fs::path(path_).parent_path(), ec);
  if (ec) return Error::New("can't make directories for new logfile: " + ec.message());
  ::chmod(fs::path(path_).parent_path().c_str(), 0755);
  mode_t mode = 0600;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    std::string backup = BackupName(path_, nowMillis());
    if (::rename(path_.c_str(), backup.c_str()) != 0) return sysError("can't rename log file");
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
  std::vector<std::string> backups;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path(), ec)) {
    std::string name = e.path().filename().string();
    // prefix + YYYY-MM-DDTHH-MM-SS.mmm + ext
    if (name.size() == prefix.size() + 23 + ext.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
      backups.push_back(name);
  }
  // The time stamp sorts as text; newest first.
  std::sort(backups.begin(), backups.end(), std::greater<>());
  for (size_t i = static_cast<size_t>(maxBackups_); i < backups.size(); i++)
    fs::remove(fs::path(path_).parent_path() / backups[i], ec);
}

Error RotatingFile::openExistingOrNew(size_t writeLen) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return rotateLocked();
  if (static_cast<size_t>(st.st_size) + writeLen >= maxBytes_) return rotateLocked();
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
  if (size_ + data.size() > maxBytes_) {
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
