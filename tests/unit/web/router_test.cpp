/*
 * Checks the web router and the request handling around it. The tests cover which route a method
 * and path reach, how registered routes are listed, the order in which group and route middleware
 * run and how they stop early, and group middleware that answers paths below its prefix that have
 * no route. They also cover HandleRequest's 404 and 500 answers and static files taking precedence
 * over routes. Requests come from makeRequest and handlers come from named, so a response body
 * names the handler that ran and the parameters it received, and each case compares that body and
 * Dispatch's result with what it expects.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/test_support.hpp"
#include "web/router.hpp"
#include "web/static_files.hpp"

namespace agent::web {
namespace {

// A request as the engine builds it: the target as received, the decoded path and the query.
Request makeRequest(const std::string& method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = method;
  r.target = target;
  size_t q = target.find('?');
  // With no '?', q is npos and substr(0, npos) keeps the whole target. For "/x?owner=y" the path
  // is "/x" and rawQuery is "owner=y". Only the path is decoded and target keeps the bytes as
  // received, which the 404 test relies on.
  r.path = PercentDecode(target.substr(0, q), false);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.headers = std::move(headers);
  return r;
}

// A handler that answers its own name followed by the parameters it received.
Handler named(std::string name) {
  // The name is captured by value, so the handler stays valid after the caller's string is gone.
  return [name](Request& req, Response& res) {
    std::string text = name;
    // The expected bodies list keys alphabetically, as in "result resultId=r9 sessionId=s1", so
    // they depend on params iterating in that order.
    for (const auto& [k, v] : req.params)
      text += " " + k + "=" + v;
    res.Text(200, text);
  };
}

// Routes shaped like the ones the services register, with parameter routes added before the
// static routes they compete with.
void addServiceRoutes(Router& router) {
  // The group prefixes are written with and without leading and trailing slashes ("sessions",
  // "/metrics/", "/cmd"), so the cases also check that the joined paths come out the same either
  // way.
  RouterGroup api = router.Group("/api");
  RouterGroup sessions = api.Group("sessions");
  sessions.Get("/:sessionId", named("getSession"));
  sessions.Get("", named("listSessions"));
  sessions.Delete("/:id", named("deleteSession"));
  sessions.Patch("/:id/report", named("updateReport"));
  // Both "/:sessionId/export" here and the static "/export" below it match "/api/sessions/export".
  // The table expects the static one to win even though it is registered later.
  sessions.Get("/:sessionId/export", named("export"));
  sessions.Get("/:sessionId/result/:resultId", named("result"));
  sessions.Get("/export", named("staticExport"));
  RouterGroup metrics = api.Group("/metrics/");
  metrics.Get("/:id", named("getMetric"));
  metrics.Get("/sources", named("sources"));
  RouterGroup cmd = api.Group("/cmd");
  cmd.Delete("/:id", named("deleteCmd"));
  cmd.Post("/:id/unsubscribe", named("unsubscribe"));
  cmd.Post("/ping", named("ping"));
  cmd.Patch("/:id/loc/:locationId", named("location"));
  cmd.Get("/", named("listCmd"));
  // Chained groups join their prefixes, so this route is "GET /api/l4server/dynamic/enabled".
  api.Group("/l4server").Group("/dynamic").Get("/enabled", named("enabled"));
  RouterGroup nested = api.Group("/a");
  // These two routes compete at the first segment after "/a". For "/api/a/s/b" both match the
  // whole path, and the static "s" is expected to decide it for staticFirst.
  nested.Get("/:x/b", named("paramFirst"));
  nested.Get("/s/:y", named("staticFirst"));
  // A route can sit directly on a group without a subgroup of its own.
  api.Put("/net/iface/:iface", named("putIface"));
}

TEST(RouterTest, MatchesRoutesByPathAndMethod) {
  Router router;
  addServiceRoutes(router);
  struct Case {
    std::string method, target, want; // want "" = no route
  };
  const std::vector<Case> cases = {
      // parameters and nesting
      {"GET", "/api/sessions", "listSessions"},
      {"GET", "/api/sessions/s1", "getSession sessionId=s1"},
      {"DELETE", "/api/sessions/s1", "deleteSession id=s1"},
      {"PATCH", "/api/sessions/s1/report", "updateReport id=s1"},
      {"GET", "/api/sessions/s1/result/r9", "result resultId=r9 sessionId=s1"},
      {"GET", "/api/sessions/s1/export", "export sessionId=s1"},
      {"PATCH", "/api/cmd/abc/loc/l1", "location id=abc locationId=l1"},
      {"POST", "/api/cmd/abc/unsubscribe", "unsubscribe id=abc"},
      {"GET", "/api/l4server/dynamic/enabled?owner=x", "enabled"},
      {"PUT", "/api/net/iface/wlan0", "putIface iface=wlan0"},
      // static segments win over parameters, whatever the registration order
      {"GET", "/api/metrics/sources", "sources"},
      {"GET", "/api/metrics/m1", "getMetric id=m1"},
      {"GET", "/api/sessions/export", "staticExport"},
      {"POST", "/api/cmd/ping", "ping"},
      {"POST", "/api/cmd/other", ""}, // ":id" alone is only a DELETE route
      {"GET", "/api/a/s/b", "staticFirst y=b"},
      {"GET", "/api/a/t/b", "paramFirst x=t"},
      // parameters are decoded per segment; an encoded "/" stays inside its segment
      {"GET", "/api/sessions/a%20b", "getSession sessionId=a b"},
      {"GET", "/api/sessions/a%2Fb/export", "export sessionId=a/b"},
      {"GET", "/api/sessions/a+b", "getSession sessionId=a+b"},
      {"GET", "/api/%73essions", "listSessions"}, // encoded static text
      // trailing slash tolerated, empty segments are not parameters
      {"GET", "/api/sessions/", "listSessions"},
      {"GET", "/api/sessions/s1/export/", "export sessionId=s1"},
      {"GET", "/api/cmd", "listCmd"},
      {"GET", "/api/cmd/", "listCmd"},
      {"GET", "/api/sessions//export", ""},
      {"GET", "/api/sessions/s1/export/more", ""},
      {"GET", "/api", ""},
      // methods: HEAD runs GET, other methods need their own route
      {"HEAD", "/api/sessions/s1", "getSession sessionId=s1"},
      {"POST", "/api/sessions/s1", ""},
      {"PUT", "/api/sessions/s1/report", ""},
      {"OPTIONS", "/api/sessions", ""},
      {"get", "/api/sessions", ""},
  };
  // A fresh Request and Response are built for each case, so no params or body leak from one case
  // into the next.
  for (const auto& c : cases) {
    Request req = makeRequest(c.method, c.target);
    Response res;
    bool matched = router.Dispatch(req, res);
    // Unmatched cases also require an empty body, so Dispatch must write nothing when it finds no
    // route.
    if (c.want.empty()) {
      EXPECT_FALSE(matched) << c.method << " " << c.target;
      EXPECT_EQ(res.body, "") << c.method << " " << c.target;
    } else {
      EXPECT_TRUE(matched) << c.method << " " << c.target;
      EXPECT_EQ(res.body, c.want) << c.method << " " << c.target;
    }
  }
}

TEST(RouterTest, ListsRoutesInRegistrationOrder) {
  Router router;
  RouterGroup api = router.Group("/api/");
  api.Get("user/login/", named("x"));
  api.Group("/sys").Post("/:id", named("y"));
  api.Group("ws").Get("", named("z"));
  // The listing drops trailing slashes and merges doubled ones. "/api/" with "user/login/" gives
  // "/api/user/login", and the group "ws" with route "" gives "/api/ws".
  EXPECT_EQ(router.Routes(),
            (std::vector<std::string>{"GET /api/user/login", "POST /api/sys/:id", "GET /api/ws"}));
}

// Middleware that records its name and answers 401 when told to stop.
Middleware recording(std::vector<std::string>& log, std::string name, bool pass = true) {
  // The log is captured by reference, so it must outlive the router that holds this middleware.
  // Returning false after setting 401 is what the chain tests use to stop the request.
  return [&log, name, pass](Request&, Response& res) {
    log.push_back(name);
    if (!pass) res.Status(401);
    return pass;
  };
}

TEST(RouterTest, RunsGroupThenRouteMiddlewareOutermostFirst) {
  std::vector<std::string> log;
  Router router;
  RouterGroup api = router.Group("/api");
  api.Use(recording(log, "api"));
  RouterGroup sys = api.Group("/sys");
  sys.Use(recording(log, "sys"));
  // The braced list holds route-level middleware, which runs after every group Use that was in
  // effect when the route was added.
  sys.Get("/state", {recording(log, "r1"), recording(log, "r2")},
          [&log](Request& req, Response& res) {
            log.push_back("handler");
            // Nothing in this test stores "seen", and the body is not checked. Only the order of
            // entries in the log matters here.
            res.Text(200, req.Local("seen"));
          });
  sys.Use(recording(log, "late")); // only for routes added after it
  api.Get("/version", [&log](Request&, Response&) { log.push_back("version"); });

  Request req = makeRequest("GET", "/api/sys/state");
  Response res;
  ASSERT_TRUE(router.Dispatch(req, res));
  // "late" is missing because it was registered after this route.
  EXPECT_EQ(log, (std::vector<std::string>{"api", "sys", "r1", "r2", "handler"}));

  log.clear();
  req = makeRequest("GET", "/api/version");
  ASSERT_TRUE(router.Dispatch(req, res));
  // The response is reused from the first dispatch, but only the log is compared here.
  EXPECT_EQ(log, (std::vector<std::string>{"api", "version"})); // sibling group's Use not run
}

TEST(RouterTest, MiddlewareThatAnswersStopsTheChain) {
  struct Case {
    std::string stopAt;
    std::vector<std::string> want;
    int status;
  };
  // Each case names the middleware that answers. An empty name lets every step pass, so the
  // handler runs and answers 200.
  const std::vector<Case> cases = {
      {"group", {"group"}, 401},
      {"route1", {"group", "route1"}, 401},
      {"route2", {"group", "route1", "route2"}, 401},
      {"", {"group", "route1", "route2", "handler"}, 200},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    Router router;
    RouterGroup g = router.Group("/api");
    // The middleware passes unless its own name is the stop point.
    g.Use(recording(log, "group", c.stopAt != "group"));
    g.Post("/x",
           {recording(log, "route1", c.stopAt != "route1"),
            recording(log, "route2", c.stopAt != "route2")},
           [&log](Request&, Response& res) {
             log.push_back("handler");
             res.Text(200, "done");
           });
    Request req = makeRequest("POST", "/api/x");
    Response res;
    // Dispatch still reports a match when middleware stops the request: the route was found, and
    // only the handler was skipped.
    EXPECT_TRUE(router.Dispatch(req, res)) << c.stopAt;
    EXPECT_EQ(log, c.want) << c.stopAt;
    // 401 comes from the middleware that stopped the request, and 200 comes only from the handler.
    EXPECT_EQ(res.status, c.status) << c.stopAt;
  }
}

TEST(RouterTest, GroupMiddlewareAnswersUnmatchedPathsBelowItsPrefix) {
  Router router;
  RouterGroup api = router.Group("/api");
  RouterGroup ws = api.Group("/ws");
  // Passes genuine WebSocket upgrade requests and answers everything else with 426. The expected
  // body "Upgrade Required" comes from Status alone, since this middleware writes no text.
  ws.Use([](Request& req, Response& res) {
    if (req.IsWebSocketUpgrade()) return true;
    res.Status(426);
    return false;
  });
  ws.Get("", named("socket"));
  // A token check on one "/l4server" group; the dynamic routes live in a group of their own.
  RouterGroup l4 = api.Group("/l4server");
  l4.Use([](Request&, Response& res) {
    res.Status(401);
    return false;
  });
  l4.Delete("/:id", named("deleteServer"));
  // This is a separate group whose prefix lies below "/l4server". The case for
  // ".../dynamic/enabled" expects 200, so l4's 401 middleware does not run for a route that
  // belongs to another group.
  api.Group("/l4server/dynamic").Get("/enabled", named("enabled"));
  // A sibling route outside both "/ws" and "/l4server", used to check that neither group's
  // middleware runs for it.
  api.Get("/other", named("other"));

  const std::vector<std::pair<std::string, std::string>> upgrade = {{"Connection", "Upgrade"},
                                                                    {"Upgrade", "websocket"}};
  struct Case {
    std::string method, target;
    bool upgrade;
    bool matched;
    int status;
    std::string body;
  };
  // The unmatched rows show the rule. Below a group's prefix, the group's middleware runs even
  // with no route ("/api/ws/anything/below", "/api/l4server/unknown"), and matching is by whole
  // segments, so "/api/wsx" is not below "/api/ws". When the middleware passes and no route
  // exists, Dispatch returns false and the response stays at its default 200 with an empty body.
  const std::vector<Case> cases = {
      {"GET", "/api/ws", false, true, 426, "Upgrade Required"},
      {"GET", "/api/ws/", false, true, 426, "Upgrade Required"},
      {"GET", "/api/ws/anything/below", false, true, 426, "Upgrade Required"},
      {"POST", "/api/ws", false, true, 426, "Upgrade Required"},
      {"GET", "/api/ws", true, true, 200, "socket"},
      {"GET", "/api/ws/anything", true, false, 200, ""}, // passes the check, then no route
      {"GET", "/api/wsx", false, false, 200, ""},        // not below "/api/ws"
      {"GET", "/api/other", false, true, 200, "other"},
      {"GET", "/api/missing", false, false, 200, ""},
      {"DELETE", "/api/l4server/7", false, true, 401, "Unauthorized"},
      {"GET", "/api/l4server/dynamic/enabled", false, true, 200, "enabled"},
      {"GET", "/api/l4server/unknown", false, true, 401, "Unauthorized"},
  };
  for (const auto& c : cases) {
    Request req =
        makeRequest(c.method, c.target,
                    c.upgrade ? upgrade : std::vector<std::pair<std::string, std::string>>{});
    Response res;
    // One Dispatch call per case, checked against three expectations: the match flag, the status
    // and the body.
    EXPECT_EQ(router.Dispatch(req, res), c.matched) << c.method << " " << c.target;
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
}

// Runs requests through HandleRequest with a StaticFiles rooted in a fresh temporary directory and
// an empty router for each test.
class HandleRequestTest : public ::testing::Test {
protected:
  test::TempDir dist_;
  // dist_ is declared before files_, so the directory exists when files_ is built from its path.
  // Swapping these two declarations would build StaticFiles from a directory not yet constructed.
  StaticFiles files_{dist_.path()};
  Router router_;

  Response handle(const std::string& method, const std::string& target) {
    Request req = makeRequest(method, target);
    Response res;
    // HandleRequest writes into res instead of returning an answer, and handle returns that
    // response by value.
    HandleRequest(files_, router_, req, res);
    return res;
  }
};

// The 404 text uses the method and the path part of the target exactly as received: "%20" stays
// encoded and the trailing slash is kept, but the query is dropped.
TEST_F(HandleRequestTest, UnknownRoutesAnswer404WithMethodAndPathAsReceived) {
  router_.Group("/api").Get("/known", named("known"));
  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/nothing", "Cannot GET /api/nothing"},
      {"POST", "/api/known", "Cannot POST /api/known"},
      {"DELETE", "/api/a%20b/?x=1", "Cannot DELETE /api/a%20b/"},
      {"GET", "/missing.js", "Cannot GET /missing.js"},
  };
  for (const auto& c : cases) {
    Response res = handle(c.method, c.target);
    EXPECT_EQ(res.status, 404) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
    // A 404 carries only the Content-Type header.
    ASSERT_EQ(res.headers.size(), 1u);
    EXPECT_EQ(res.headers[0].second, "text/plain; charset=utf-8");
  }
}

// Exceptions from handlers and from middleware both become 500 answers. A std::exception gives its
// what() text, and anything else, such as throw 42, gives "Internal Server Error".
TEST_F(HandleRequestTest, FailuresInHandlersAndMiddlewareAnswer500WithTheirText) {
  RouterGroup api = router_.Group("/api");
  api.Get("/throws", [](Request&, Response& res) {
    res.SetHeader("X-Half", "built");
    // The header and partial JSON set before the throw must not survive into the 500 answer.
    res.Json(200, "{");
    throw std::runtime_error("database is locked");
  });
  // Middleware throwing stops the chain, so "never" does not run.
  api.Get("/mw", {[](Request&, Response&) -> bool { throw std::out_of_range("bad index"); }},
          named("never"));
  api.Get("/odd", [](Request&, Response&) { throw 42; });
  api.Get("/fine", named("fine"));

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/throws", 500, "database is locked"},
      {"/api/mw", 500, "bad index"},
      {"/api/odd", 500, "Internal Server Error"},
      {"/api/fine", 200, "fine"}, // serving goes on after failures
  };
  // The cases share one router, so the last case checks that routing keeps working after handlers
  // have thrown.
  for (const auto& c : cases) {
    Response res = handle("GET", c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
    ASSERT_EQ(res.headers.size(), 1u) << c.target; // nothing of the failed answer is kept
    EXPECT_EQ(res.headers[0],
              (std::pair<std::string, std::string>{"Content-Type", "text/plain; charset=utf-8"}));
  }
}

// For GET and HEAD a file under the static root is served before routes are tried, and the
// response carries filePath instead of a body. "/" resolves to index.html. A POST to the same path
// skips the files and reaches its route.
TEST_F(HandleRequestTest, StaticFilesComeBeforeRoutesForGetAndHeadOnly) {
  dist_.Write("index.html", "<html>");
  dist_.Write("api/shadow.txt", "file");
  RouterGroup api = router_.Group("/api");
  api.Get("/shadow.txt", named("route"));
  api.Post("/shadow.txt", named("postRoute"));

  Response res = handle("GET", "/");
  EXPECT_EQ(res.filePath, files_.Root() + "/index.html");
  // HEAD also serves the file, so the GET route registered for "/api/shadow.txt" never runs.
  res = handle("HEAD", "/api/shadow.txt");
  EXPECT_EQ(res.filePath, files_.Root() + "/api/shadow.txt");
  res = handle("POST", "/api/shadow.txt");
  EXPECT_EQ(res.body, "postRoute");
  // A routed answer leaves filePath empty.
  EXPECT_EQ(res.filePath, "");
}

} // namespace
} // namespace agent::web
