// Every route the agent registers, in both modes, against every kind of missing or bad token: the
// routes that answer without a token are exactly the public ones, and every other route refuses
// a request without a token (400), with a tampered signature, an expired token or a token signed
// by another agent's key (401), before it does anything.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/agent_fixture.hpp"

namespace agent::test {
namespace {

using nlohmann::json;

const char kMissing[] = "Missing or malformed JWT";
const char kInvalid[] = "Invalid or expired JWT";

// The routes the agent logged as registered, as "METHOD /path".
std::vector<std::string> RegisteredRoutes(const std::string& output) {
  std::vector<std::string> routes;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\troute registered\t") == std::string::npos) continue;
    routes.push_back(json::parse(line.substr(line.rfind('\t') + 1))["route"]);
  }
  return routes;
}

// The routes that need no token: the login, three system routes, and in mode rsp what the
// analysers use (the server list, the running instances, and the dynamic routes, which an API
// key guards instead).
bool ExpectedPublic(const std::string& mode, const std::string& path) {
  static const std::set<std::string> both = {"/api/user/login", "/api/sys/version", "/api/sys/mode",
                                             "/api/sys/monitor"};
  if (both.count(path)) return true;
  if (mode != "rsp") return false;
  return path == "/api/l4server/config" || path == "/api/l4server/state" ||
         path.rfind("/api/l4server/dynamic/", 0) == 0;
}

// A token of the given agent; ts, when set, is the client's clock at login.
std::string Login(RunningAgent& agent, int64_t ts = 0) {
  HttpClient c;
  json body = {{"username", "admin"}, {"password", "admin"}};
  if (ts) body["ts"] = ts;
  HttpReply r = c.Request("POST", agent.Url("/api/user/login"), body.dump(),
                          {"Content-Type: application/json"});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? json::parse(r.body)["token"].get<std::string>() : "";
}

class AuthMatrixTest : public ::testing::TestWithParam<std::string> {};

TEST_P(AuthMatrixTest, EveryProtectedRouteRefusesBadTokens) {
  const std::string mode = GetParam();
  RunningAgent agent(mode);
  RunningAgent other("prb"); // its own instance identifier, so its own signing key
  ASSERT_TRUE(agent.Started()) << agent.Output();
  ASSERT_TRUE(other.Started()) << other.Output();

  const std::vector<std::string> routes = RegisteredRoutes(agent.Output());
  ASSERT_GT(routes.size(), 10u) << agent.Output();

  const std::string valid = Login(agent);
  ASSERT_FALSE(valid.empty());
  std::string tampered = valid;
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  const std::string expired = Login(agent, 1000); // the client's clock says 1970
  const std::string foreign = Login(other);
  ASSERT_FALSE(expired.empty() || foreign.empty());

  struct Probe {
    const char* what;
    std::vector<std::string> headers;
    long status;
    std::string body;
  };
  const std::vector<Probe> probes = {
      {"no token", {}, 400, kMissing},
      {"another scheme", {"Authorization: Basic YWRtaW46YWRtaW4="}, 400, kMissing},
      {"tampered signature", {"Authorization: Bearer " + tampered}, 401, kInvalid},
      {"expired", {"Authorization: Bearer " + expired}, 401, "Unauthorized"},
      {"other agent's key", {"Authorization: Bearer " + foreign}, 401, kInvalid},
  };

  HttpClient client;
  std::set<std::string> publicRoutes, expectedPublic;
  for (const auto& route : routes) {
    const std::string method = route.substr(0, route.find(' '));
    const std::string pattern = route.substr(route.find(' ') + 1);
    // Parameters take a well-formed identifier nobody stored.
    std::string path;
    std::istringstream segments(pattern.substr(1));
    for (std::string seg; std::getline(segments, seg, '/');)
      path += "/" + (seg.rfind(':', 0) == 0 ? "00000000-0000-4000-8000-000000000000" : seg);
    if (ExpectedPublic(mode, pattern)) expectedPublic.insert(route);
    // The WebSocket route looks at the token only in an upgrade request (a plain GET is 426).
    std::vector<std::string> base;
    if (pattern == "/api/ws")
      base = {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};

    HttpReply anon = client.Request(method, agent.Url(path), "", base);
    if (!(anon.status == 400 && anon.body == kMissing)) {
      publicRoutes.insert(route);
      continue;
    }
    for (const auto& p : probes) {
      std::vector<std::string> headers = base;
      headers.insert(headers.end(), p.headers.begin(), p.headers.end());
      HttpReply r = client.Request(method, agent.Url(path), "", headers);
      EXPECT_EQ(r.status, p.status) << route << " " << p.what;
      EXPECT_EQ(r.body, p.body) << route << " " << p.what;
    }
  }
  EXPECT_EQ(publicRoutes, expectedPublic);

  // The same token in the query is checked the same way (browsers use it for the WebSocket).
  for (const auto& [token, status] :
       std::vector<std::pair<std::string, long>>{{tampered, 401}, {foreign, 401}, {valid, 200}}) {
    HttpReply r = client.Get(agent.Url("/api/sys/info?token=" + token));
    EXPECT_EQ(r.status, status) << r.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, AuthMatrixTest, ::testing::Values("prb", "rsp"));

} // namespace
} // namespace agent::test
