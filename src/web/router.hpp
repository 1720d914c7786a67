#pragma once
// Routing: groups with a path prefix, per-route middleware, ":name" path parameters. A route's
// chain is the group middleware (outermost first), the route's middleware, then the handler.
// Routes are added before serving starts; matching is then read-only and thread-safe.
#include <memory>
#include <string>
#include <vector>

#include "web/http.hpp"

namespace agent::web {

class Router;

class RouterGroup {
public:
  // A sub-group: prefix "/sys" under "/api" serves "/api/sys/...".
  RouterGroup Group(const std::string& prefix);
  // Middleware for every route of this group (and its sub-groups) added after this call, and
  // for requests under the group's prefix that match no route (so an upgrade check on "/ws"
  // answers even for unknown paths below it).
  void Use(Middleware mw);

  void Get(const std::string& path, std::vector<Middleware> mws, Handler h);
  void Post(const std::string& path, std::vector<Middleware> mws, Handler h);
  void Put(const std::string& path, std::vector<Middleware> mws, Handler h);
  void Patch(const std::string& path, std::vector<Middleware> mws, Handler h);
  void Delete(const std::string& path, std::vector<Middleware> mws, Handler h);
  void Get(const std::string& path, Handler h) { Get(path, {}, std::move(h)); }
  void Post(const std::string& path, Handler h) { Post(path, {}, std::move(h)); }
  void Put(const std::string& path, Handler h) { Put(path, {}, std::move(h)); }
  void Patch(const std::string& path, Handler h) { Patch(path, {}, std::move(h)); }
  void Delete(const std::string& path, Handler h) { Delete(path, {}, std::move(h)); }
  void Add(const std::string& method, const std::string& path, std::vector<Middleware> mws,
           Handler h);

  const std::string& Prefix() const { return prefix_; }

private:
  friend class Router;
  RouterGroup(Router* r, std::string prefix, std::vector<Middleware> mws)
      : router_(r), prefix_(std::move(prefix)), mws_(std::move(mws)) {}
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> mws_;
};

class Router {
public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  RouterGroup Group(const std::string& prefix);
  // Dispatches a request: runs the matching route's chain. No match: false and res untouched,
  // except when group middleware under a matching prefix answered.
  bool Dispatch(Request& req, Response& res) const;
  // Every registered route as "METHOD /path", for listings and tests.
  std::vector<std::string> Routes() const;

private:
  friend class RouterGroup;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace agent::web
