#include "web/static_files.hpp"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <sys/stat.h>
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
};

// The regular file a path names, or the index file of a directory it names, as a canonical path
// inside root.
Found regularFileWithin(const std::string& candidate, const std::string& root) {
  std::string resolved = realPath(candidate);
  if (resolved.empty() || !within(resolved, root)) return {};
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {resolved, false};
  if (!S_ISDIR(st.st_mode)) return {};
  std::string index = realPath(resolved + "/index.html");
  if (index.empty() || !within(index, root)) return {};
  if (::stat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {index, true};
}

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

StaticFiles::StaticFiles(std::string root) {
  std::string absolute = AbsolutePath(root);
  std::string resolved = realPath(absolute);
  root_ = resolved.empty() ? absolute : resolved;
}

bool StaticFiles::Serve(const Request& req, Response& res) const {
  if (req.method != "GET" && req.method != "HEAD") return false;
  if (req.path.find('\0') != std::string::npos) return false;
  // The root is resolved again per request, in case it appeared or moved after start; every
  // candidate is checked against it after its own symbolic links are resolved, so neither ".."
  // (decoded from "%2e%2e" or not) nor a link can lead outside.
  std::string root = realPath(root_);
  if (root.empty()) return false;
  // Rooted cleaning drops ".." above "/", so the joined path starts inside the root.
  std::string relative = CleanPath("/" + req.path);
  std::string candidate = relative == "/" ? root : root + relative;
  Found found = regularFileWithin(candidate, root);
  if (found.file.empty()) return false;

  res.status = 200;
  res.body.clear();
  // The content type follows the name asked for, not the name a link points to.
  res.SetHeader("Content-Type", ContentTypeFor(found.index ? "index.html" : relative));
  res.filePath = std::move(found.file);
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
