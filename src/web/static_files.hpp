#pragma once
// Static files of the browser application and the top-level request handling around the router:
// recovery from handler failures, static files first, then the routes, then 404.
#include <memory>
#include <string>

#include "web/http.hpp"
#include "web/router.hpp"

namespace agent::web {

class StaticFiles {
public:
  // root: the directory served at "/" (made absolute; symlinks resolved).
  explicit StaticFiles(std::string root);
  // For GET and HEAD: when the path names a regular file inside the root (a directory serves its
  // index.html), sets res.filePath and the content type from the extension and returns true.
  // No path (encoded or not, "..", symbolic links) ever leaves the root; no directory listing.
  // Small files that Serve finds are also kept in memory for ServeCached.
  bool Serve(const Request& req, Response& res) const;
  // Never blocks for long, so that it can run on the network threads: answers GET and HEAD of a
  // file that Serve has found before from memory (res.body and the content type) and returns
  // true. A cached file is looked up again (path resolution and stat) at most once a second, so
  // that changes to the directory are seen; anything else returns false and leaves res alone.
  bool ServeCached(const Request& req, Response& res) const;
  const std::string& Root() const { return root_; }

  struct Cache;

private:
  std::string root_;
  std::shared_ptr<Cache> cache_;
};

// The content type for a file name's extension ("application/octet-stream" when unknown).
std::string ContentTypeFor(const std::string& fileName);

// Answers a request: static files, then the router; no match: 404 "Cannot <METHOD> <path>".
// A handler that throws is answered 500 with the exception's text; the process goes on.
void HandleRequest(const StaticFiles& files, const Router& router, Request& req, Response& res);

} // namespace agent::web
