#pragma once
// Routing: groups with a path prefix, per-route middleware, ":name" path parameters. A route's
// chain is the group middleware (outermost first), the route's middleware, then the handler.
// Routes are added before serving starts; matching is then read-only and thread-safe.
//
// Matching works on the path as received, split at "/" before decoding, so an encoded "/"
// ("%2F") stays inside its segment; each segment is then percent-decoded, static segments compare
// exactly and a ":name" segment takes any non-empty segment. One trailing "/" or more is ignored
// ("/api/x/" is "/api/x"). When several routes match, a static segment beats a parameter at the
// first position where they differ ("/sessions/export" wins over "/sessions/:id" whatever the
// registration order); identical patterns keep the first registered. HEAD without a HEAD route
// runs the GET route. A path that matches only with another method counts as unmatched.
//
// Middleware added with Use belongs to the group object it is called on: routes added through
// that object afterwards, or through sub-groups created from it afterwards, run it. It does not
// reach routes added through another group object that happens to share the prefix, so a
// token check on "/l4server" leaves "/l4server/dynamic" routes of a separate group alone.
// For a request that matches no route, every middleware given to Use on a group whose prefix
// covers the path (the prefix itself or below it) runs, in the order Use was called; when one
// answers, that is the answer, otherwise the request stays unmatched (404).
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
  // Middleware for every route of this group (and of sub-groups created from it) added after
  // this call, and for requests under the group's prefix that match no route (so an upgrade
  // check on "/ws" answers even for unknown paths below it).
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
  // Dispatches a request: fills req.params and runs the matching route's chain; true once the
  // request has been answered. No match: the covering Use middleware runs; false when none of
  // it answered (the caller answers 404).
  bool Dispatch(Request& req, Response& res) const;
  // Every registered route as "METHOD /path", for listings and tests.
  std::vector<std::string> Routes() const;

private:
  friend class RouterGroup;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace agent::web
