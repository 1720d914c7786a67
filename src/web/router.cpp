#include "web/router.hpp"

#include <algorithm>

namespace agent::web {
namespace {

struct Segment {
  bool param = false;
  std::string text; // the literal, or the parameter name without ":"
};

// "/a/b/" and "a/b" become "/a/b"; "", "/" and "//" become "" (the root prefix).
std::string normalizePrefix(const std::string& p) {
  std::string out = p;
  while (!out.empty() && out.back() == '/')
    out.pop_back();
  if (!out.empty() && out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

std::string joinPattern(const std::string& prefix, const std::string& path) {
  std::string full = normalizePrefix(prefix) + normalizePrefix(path);
  return full.empty() ? "/" : full;
}

// Splits "/a/b" into {"a", "b"}; "/" gives no segments. Trailing "/" are dropped first; inner
// empty segments stay (they match only an empty static segment, never a parameter).
std::vector<std::string_view> splitPath(std::string_view path) {
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::vector<Segment> parsePattern(const std::string& pattern) {
  std::vector<Segment> out;
  for (std::string_view s : splitPath(pattern)) {
    if (s.size() > 1 && s.front() == ':')
      out.push_back({true, std::string(s.substr(1))});
    else
      out.push_back({false, std::string(s)});
  }
  return out;
}

// Matches the decoded request segments against a pattern's leading segments; on success the
// captured parameters are added to params.
bool matchSegments(const std::vector<Segment>& pattern, const std::vector<std::string>& segs,
                   std::map<std::string, std::string>& params) {
  if (pattern.size() > segs.size()) return false;
  for (size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i].param ? segs[i].empty() : segs[i] != pattern[i].text) return false;
  }
  for (size_t i = 0; i < pattern.size(); i++)
    if (pattern[i].param) params[pattern[i].text] = segs[i];
  return true;
}

// Orders patterns so that, among those of one length (only those can match the same path), the
// more specific comes first: at the first position where one has a static segment and the other
// a parameter, the static one precedes.
bool moreSpecific(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].param != b[i].param) return !a[i].param;
  return false;
}

} // namespace

struct Router::Impl {
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    std::vector<Middleware> chain; // group middleware, then the route's own
    Handler handler;
  };
  struct Mount {
    std::vector<Segment> prefix;
    Middleware mw;
  };

  // Kept sorted most specific first (stable, so equal patterns stay in registration order);
  // the first route that matches wins.
  std::vector<Route> routes;
  std::vector<Mount> mounts;       // Use middleware in call order
  std::vector<std::string> listed; // "METHOD /path" in registration order

  const Route* find(const std::string& method, const std::vector<std::string>& segs,
                    std::map<std::string, std::string>& params) const {
    for (const Route& r : routes) {
      if (r.method != method || r.segments.size() != segs.size()) continue;
      std::map<std::string, std::string> captured;
      if (matchSegments(r.segments, segs, captured)) {
        params = std::move(captured);
        return &r;
      }
    }
    return nullptr;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

RouterGroup Router::Group(const std::string& prefix) {
  return RouterGroup(this, normalizePrefix(prefix), {});
}

bool Router::Dispatch(Request& req, Response& res) const {
  const std::string rawPath = req.RawPath(); // splitPath's views point into it
  std::vector<std::string> segs;
  for (std::string_view s : splitPath(rawPath))
    segs.push_back(PercentDecode(s, false));

  std::map<std::string, std::string> params;
  const Impl::Route* route = impl_->find(req.method, segs, params);
  if (!route && req.method == "HEAD") route = impl_->find("GET", segs, params);
  if (route) {
    req.params = std::move(params);
    for (const Middleware& mw : route->chain)
      if (!mw(req, res)) return true;
    route->handler(req, res);
    return true;
  }

  for (const Impl::Mount& m : impl_->mounts) {
    std::map<std::string, std::string> captured;
    if (!matchSegments(m.prefix, segs, captured)) continue;
    req.params = std::move(captured);
    if (!m.mw(req, res)) return true;
  }
  req.params.clear();
  return false;
}

std::vector<std::string> Router::Routes() const { return impl_->listed; }

RouterGroup RouterGroup::Group(const std::string& prefix) {
  std::string full = normalizePrefix(prefix_ + normalizePrefix(prefix));
  return RouterGroup(router_, std::move(full), mws_);
}

void RouterGroup::Use(Middleware mw) {
  mws_.push_back(mw);
  router_->impl_->mounts.push_back({parsePattern(prefix_), std::move(mw)});
}

void RouterGroup::Add(const std::string& method, const std::string& path,
                      std::vector<Middleware> mws, Handler h) {
  std::string pattern = joinPattern(prefix_, path);
  Router::Impl::Route route{method, parsePattern(pattern), mws_, std::move(h)};
  route.chain.insert(route.chain.end(), std::make_move_iterator(mws.begin()),
                     std::make_move_iterator(mws.end()));

  auto& routes = router_->impl_->routes;
  auto at = std::upper_bound(routes.begin(), routes.end(), route,
                             [](const Router::Impl::Route& a, const Router::Impl::Route& b) {
                               return moreSpecific(a.segments, b.segments);
                             });
  routes.insert(at, std::move(route));
  router_->impl_->listed.push_back(method + " " + pattern);
}

void RouterGroup::Get(const std::string& path, std::vector<Middleware> mws, Handler h) {
  Add("GET", path, std::move(mws), std::move(h));
}
void RouterGroup::Post(const std::string& path, std::vector<Middleware> mws, Handler h) {
  Add("POST", path, std::move(mws), std::move(h));
}
void RouterGroup::Put(const std::string& path, std::vector<Middleware> mws, Handler h) {
  Add("PUT", path, std::move(mws), std::move(h));
}
void RouterGroup::Patch(const std::string& path, std::vector<Middleware> mws, Handler h) {
  Add("PATCH", path, std::move(mws), std::move(h));
}
void RouterGroup::Delete(const std::string& path, std::vector<Middleware> mws, Handler h) {
  Add("DELETE", path, std::move(mws), std::move(h));
}

} // namespace agent::web
