/*
 * Wraps POSIX file calls so failures come back as Error values naming the operation, the path and
 * the lower-cased system reason, and cleans paths by text alone. JoinPath and AbsolutePath both
 * end in CleanPath, so their results are always in cleaned form.
 */
#include "core/fs_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace agent {

std::string ErrnoText(int err) {
  std::string t = std::strerror(err);
  // Only the first character is lowered, so "No such file or directory" reads "no such file or
  // directory" after "open <path>: ".
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("open " + path + ": " + ErrnoText(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return Error::New("read " + path + ": " + ErrnoText(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error WriteFileWithMode(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::New("open " + path + ": " + ErrnoText(errno));
  Error err;
  // The open mode is filtered by the umask and is ignored for a file that already exists, so
  // fchmod sets it explicitly. If fchmod fails, the writes are skipped but the file is still
  // closed.
  if (::fchmod(fd, mode) != 0) err = Error::New("chmod " + path + ": " + ErrnoText(errno));
  size_t done = 0;
  while (!err && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = Error::New("write " + path + ": " + ErrnoText(errno));
    else
      done += static_cast<size_t>(n);
  }
  // A close failure is reported only when nothing failed earlier, so the first failure wins.
  if (::close(fd) != 0 && !err) err = Error::New("close " + path + ": " + ErrnoText(errno));
  return err;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    // A ".." element removes the previous real element. At the root it is dropped ("/../x" gives
    // "/x"); a relative path keeps it ("a/../../b" gives "../b").
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view elem) {
  // Joining "d" with "/x" builds "d//x", which cleans to "d/x".
  if (dir.empty() && elem.empty()) return "";
  if (dir.empty()) return CleanPath(elem);
  if (elem.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += elem;
  return CleanPath(joined);
}

std::string AbsolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return "";
  return JoinPath(buf, path);
}

} // namespace agent
