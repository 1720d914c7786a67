#include "web/static_files.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "core/fs_utils.hpp"

namespace agent::web {
namespace {

// The canonical path (symbolic links resolved); empty when it does not exist.
std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return "";
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

struct Found {
  std::string file;   // canonical path of the regular file; empty when none
  bool index = false; // a directory's index.html
  struct stat st {};  // the file's status when found
};

// The regular file a path names, or the index file of a directory it names, as a canonical path
// inside root.
Found regularFileWithin(const std::string& candidate, const std::string& root) {
  std::string resolved = realPath(candidate);
  if (resolved.empty() || !within(resolved, root)) return {};
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {resolved, false, st};
  if (!S_ISDIR(st.st_mode)) return {};
  std::string index = realPath(resolved + "/index.html");
  if (index.empty() || !within(index, root)) return {};
  if (::stat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {index, true, st};
}

// Where a decoded request path leads inside the root; also the content type to answer with.
// The root is resolved again each time, in case it appeared or moved after start; every
// candidate is checked against it after its own symbolic links are resolved, so neither ".."
// (decoded from "%2e%2e" or not) nor a link can lead outside.
Found resolve(const std::string& rootPath, const std::string& path, std::string* type) {
  if (path.find('\0') != std::string::npos) return {};
  std::string root = realPath(rootPath);
  if (root.empty()) return {};
  // Rooted cleaning drops ".." above "/", so the joined path starts inside the root.
  std::string relative = CleanPath("/" + path);
  std::string candidate = relative == "/" ? root : root + relative;
  Found found = regularFileWithin(candidate, root);
  // The content type follows the name asked for, not the name a link points to.
  if (!found.file.empty()) *type = ContentTypeFor(found.index ? "index.html" : relative);
  return found;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The whole content of a regular file and its status as read; false when it cannot be read or
// is larger than limit.
bool readSmallFile(const std::string& path, size_t limit, std::string& content, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<size_t>(st.st_size) <= limit;
  if (ok) {
    content.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < content.size()) {
      ssize_t n = ::read(fd, content.data() + got, content.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that changed while being read is not kept.
    struct stat after {};
    ok = got == content.size() && ::fstat(fd, &after) == 0 && sameFile(st, after);
  }
  ::close(fd);
  return ok;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr size_t kCacheFileMax = 1024 * 1024;       // larger files are streamed from disk
constexpr size_t kCacheTotalMax = 16 * 1024 * 1024; // content kept at most
constexpr int64_t kRecheckNs = 1'000'000'000;       // a cached file is looked up again after this

std::string lowerExtension(const std::string& fileName) {
  size_t slash = fileName.rfind('/');
  size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = fileName.substr(dot + 1);
  for (char& c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

} // namespace

// Small files by decoded request path. Entries are immutable once shared, except for the time
// of their last check.
struct StaticFiles::Cache {
  struct Entry {
    std::string file; // canonical path inside the root
    std::string type; // content type
    std::string content;
    struct stat st {};                // the file's status when read
    std::atomic<int64_t> checkedNs{0}; // steady clock, when last found unchanged
  };

  std::shared_ptr<Entry> Find(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : it->second;
  }
  void Drop(const std::string& key, const std::shared_ptr<Entry>& e) {
    std::lock_guard lk(mu);
    auto it = entries.find(key);
    if (it == entries.end() || it->second != e) return;
    total -= e->content.size();
    entries.erase(it);
  }
  void Put(const std::string& key, std::shared_ptr<Entry> e) {
    std::lock_guard lk(mu);
    auto it = entries.find(key);
    if (it != entries.end()) {
      total -= it->second->content.size();
      entries.erase(it);
    }
    // Over the bound, make room by dropping whatever comes first.
    while (total + e->content.size() > kCacheTotalMax && !entries.empty()) {
      total -= entries.begin()->second->content.size();
      entries.erase(entries.begin());
    }
    total += e->content.size();
    entries.emplace(key, std::move(e));
  }

  std::mutex mu; // guards the fields below
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
  size_t total = 0; // bytes of content held
};

StaticFiles::StaticFiles(std::string root) : cache_(std::make_shared<Cache>()) {
  std::string absolute = AbsolutePath(root);
  std::string resolved = realPath(absolute);
  root_ = resolved.empty() ? absolute : resolved;
}

bool StaticFiles::Serve(const Request& req, Response& res) const {
  if (req.method != "GET" && req.method != "HEAD") return false;
  std::string type;
  Found found = resolve(root_, req.path, &type);
  if (found.file.empty()) return false;

  if (static_cast<size_t>(found.st.st_size) <= kCacheFileMax) {
    auto cached = cache_->Find(req.path);
    if (cached && cached->file == found.file && cached->type == type &&
        sameFile(cached->st, found.st)) {
      cached->checkedNs = nowNs();
    } else {
      auto e = std::make_shared<Cache::Entry>();
      e->file = found.file;
      e->type = type;
      if (readSmallFile(e->file, kCacheFileMax, e->content, e->st) && sameFile(e->st, found.st)) {
        e->checkedNs = nowNs();
        cache_->Put(req.path, std::move(e));
      } else if (cached) {
        cache_->Drop(req.path, cached);
      }
    }
  }

  res.status = 200;
  res.body.clear();
  res.SetHeader("Content-Type", std::move(type));
  res.filePath = std::move(found.file);
  return true;
}

bool StaticFiles::ServeCached(const Request& req, Response& res) const {
  if (req.method != "GET" && req.method != "HEAD") return false;
  auto cached = cache_->Find(req.path);
  if (!cached) return false;
  int64_t now = nowNs();
  if (now - cached->checkedNs.load(std::memory_order_relaxed) >= kRecheckNs) {
    // Due for a check: the path must still lead to the same, unchanged file.
    std::string type;
    Found found = resolve(root_, req.path, &type);
    if (found.file != cached->file || type != cached->type || !sameFile(found.st, cached->st)) {
      cache_->Drop(req.path, cached);
      return false;
    }
    cached->checkedNs.store(now, std::memory_order_relaxed);
  }
  res.status = 200;
  res.SetHeader("Content-Type", cached->type);
  res.body.assign(cached->content);
  return true;
}

std::string ContentTypeFor(const std::string& fileName) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"xml", "text/xml; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
  };
  std::string ext = lowerExtension(fileName);
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

void HandleRequest(const StaticFiles& files, const Router& router, Request& req, Response& res) {
  try {
    if (files.Serve(req, res)) return;
    if (router.Dispatch(req, res)) return;
    // The path as received (still encoded), as the client wrote it.
    res.Text(404, "Cannot " + req.method + " " + req.RawPath());
  } catch (const std::exception& e) {
    res = Response{}; // nothing half-built by the failed handler goes out
    res.Text(500, e.what());
  } catch (...) {
    res = Response{};
    res.Text(500, std::string(StatusText(500)));
  }
}

} // namespace agent::web
