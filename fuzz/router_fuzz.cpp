// Feeds arbitrary requests to the router and the request records: route matching on any method
// and path, path parameters, query, header, content type, upgrade and multipart decoding. The
// router holds a route table shaped like the agent's own. Input: "METHOD TARGET" on the first
// line, "Name: value" header lines up to an empty line, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "web/router.hpp"

namespace {

using agent::web::Request;
using agent::web::Response;
using agent::web::Router;
using agent::web::RouterGroup;

// The pattern of the route that ran last, for the checks after Dispatch.
std::string g_matched;

agent::web::Handler handlerFor(std::string pattern) {
  return [pattern](Request& req, Response& res) {
    g_matched = pattern;
    // What handlers read from a request.
    for (const char* q : {"offset", "limit", "suppressed", "owner", "key", "token", "a b"})
      (void)req.Query(q).size();
    for (const auto& [name, value] : req.params)
      if (req.Param(name) != value) std::abort();
    (void)req.ContentType();
    (void)req.IsWebSocketUpgrade();
    (void)req.HasHeader("Authorization");
    if (auto parts = req.MultipartForm(); parts.ok())
      for (const auto& p : *parts)
        (void)(p.name.size() + p.fileName.size() + p.contentType.size() + p.data.size());
    res.Json(200, "{}");
  };
}

// Splits a pattern the way routes are written ("/api/sessions/:sessionId").
std::vector<std::string> patternSegments(std::string_view p) {
  std::vector<std::string> out;
  while (!p.empty() && p.front() == '/')
    p.remove_prefix(1);
  while (!p.empty()) {
    size_t slash = p.find('/');
    out.emplace_back(p.substr(0, slash));
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
  }
  return out;
}

struct Table {
  Router router;
  std::vector<std::string> patterns;

  void add(RouterGroup& g, const std::string& method, const std::string& path) {
    const std::string pattern = g.Prefix() + path;
    patterns.push_back(pattern);
    g.Add(method, path, {}, handlerFor(pattern));
  }

  Table() {
    RouterGroup api = router.Group("/api");
    // A token check that lets everything through but reads the header as the real one does.
    api.Use([](Request& req, Response&) {
      (void)req.Header("Authorization");
      return true;
    });
    add(api, "POST", "/user/login");
    add(api, "POST", "/user/token");
    RouterGroup ws = api.Group("/ws");
    ws.Use([](Request& req, Response& res) {
      if (req.IsWebSocketUpgrade()) return true;
      res.Status(400);
      return false;
    });
    add(ws, "GET", "");
    RouterGroup cmd = api.Group("/cmd");
    for (const char* p : {"/ping", "/wifilog", "/wifiscan", "/nettest", "/netload", "/epcheck",
                          "/depcheck", "/loc", "/:id/unsubscribe"})
      add(cmd, "POST", p);
    add(cmd, "GET", "");
    add(cmd, "GET", "/wifiscan");
    add(cmd, "DELETE", "/:id");
    for (const char* g : {"/plans", "/params", "/endpoints", "/metrics"}) {
      RouterGroup r = api.Group(g);
      add(r, "GET", "");
      add(r, "GET", "/:id");
      add(r, "POST", "");
      add(r, "PATCH", "");
      add(r, "DELETE", "/:id");
    }
    RouterGroup sessions = api.Group("/sessions");
    for (const char* p : {"", "/:sessionId", "/:sessionId/export", "/:sessionId/plan/:planId",
                          "/:sessionId/result/:resultId", "/:sessionId/seq/:seqId/loc",
                          "/:sessionId/seq/:seqId/result", "/export"})
      add(sessions, "GET", p);
    for (const char* p : {"/:sessionId/result/:resultId/note", "/:sessionId/result/:resultId/suppress",
                          "/:sessionId/seq/:seqId", "/:id/loc/:locationId"})
      add(sessions, "PATCH", p);
    for (const char* p : {"/:sessionId/loc/:locId", "/:sessionId/plan/:planId",
                          "/:sessionId/seq/:seqId"})
      add(sessions, "DELETE", p);
    RouterGroup sys = api.Group("/sys");
    for (const char* p : {"/version", "/mode", "/monitor", "/state", "/info"})
      add(sys, "GET", p);
    add(sys, "POST", "/control");
    add(sys, "POST", "/update");
    RouterGroup net = api.Group("/net");
    add(net, "GET", "/config");
    add(net, "POST", "/config");
    add(net, "DELETE", "/iface/:iface");
    RouterGroup l4 = api.Group("/l4server");
    l4.Use([](Request&, Response&) { return true; });
    add(l4, "GET", "");
    add(l4, "PATCH", "/:id/active");
    RouterGroup dyn = api.Group("/l4server/dynamic");
    add(dyn, "POST", "/reserve");
    add(dyn, "POST", "/release");
    add(dyn, "GET", "/enabled");
  }
};

// Checks that the decoded segments fit the pattern that ran and that every parameter holds its
// segment. The path is split as routes are matched: trailing "/" dropped, one leading "/"
// removed, then split at every "/".
void checkMatch(const std::string& pattern, const Request& req) {
  const std::string rawPath = req.RawPath();
  std::string_view raw = rawPath;
  while (!raw.empty() && raw.back() == '/')
    raw.remove_suffix(1);
  if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  std::vector<std::string> segs;
  while (!raw.empty()) {
    size_t slash = raw.find('/');
    segs.push_back(agent::web::PercentDecode(raw.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    raw.remove_prefix(slash + 1);
  }
  const std::vector<std::string> want = patternSegments(pattern);
  if (segs.size() != want.size()) std::abort();
  for (size_t i = 0; i < want.size(); i++) {
    if (want[i].size() > 1 && want[i][0] == ':') {
      if (segs[i].empty() || req.Param(want[i].substr(1)) != segs[i]) std::abort();
    } else if (segs[i] != want[i]) {
      std::abort();
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Table table;
  std::string_view in = agent::fuzz::AsText(data, size);

  Request req;
  size_t eol = in.find('\n');
  std::string_view first = in.substr(0, eol);
  in = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  size_t sp = first.find(' ');
  req.method = std::string(first.substr(0, sp));
  req.target = sp == std::string_view::npos ? "" : std::string(first.substr(sp + 1));
  while (!in.empty()) {
    eol = in.find('\n');
    std::string_view line = in.substr(0, eol);
    in = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.remove_prefix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  req.body = std::string(in);
  // The engine's split of the target: path and raw query.
  std::string_view target = req.target;
  size_t q = target.find('?');
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  std::string_view path = target.substr(0, q);
  if (path.starts_with("http://") || path.starts_with("https://")) {
    size_t slash = path.find('/', path.find("//") + 2);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  req.path = agent::web::PercentDecode(path, false);

  Response res;
  g_matched.clear();
  bool answered = table.router.Dispatch(req, res);
  if (!g_matched.empty()) {
    if (!answered) std::abort();
    checkMatch(g_matched, req);
  }
  (void)agent::web::StatusText(res.status).size();
  return 0;
}
