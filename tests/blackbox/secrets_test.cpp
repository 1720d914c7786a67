// What the agent logs at debug level through a whole working session never holds a secret: the
// passwords (right or wrong), the tokens (in headers or in URLs), an endpoint's API key, the
// instance identifier behind the signing key, or the export key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command_fixture.hpp"

namespace agent::cmdtest {
namespace {

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Base64(const std::string& bytes) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) |
                       (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6)
      out += abc[(v >> s) & 63];
  }
  return out; // the whole groups are enough to recognise the key
}

TEST(SecretsTest, NoSecretReachesTheLog) {
  test::RunningAgent agent("prb");
  ASSERT_TRUE(agent.Started()) << agent.Output();
  test::HttpClient http;
  auto post = [&](const std::string& path, const json& body, const std::string& token = "") {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return http.Request("POST", agent.Url(path), body.dump(), headers);
  };
  std::vector<std::string> secrets;

  // A browser: its token travels in the WebSocket URL.
  CmdClient browser(agent);
  ASSERT_TRUE(browser.Connect());

  // Logins, a wrong password, a refresh through the URL, a change of credentials.
  const std::string wrong = "Wr0ng-Pa55word", fresh = "N3w-S3cret-Pass";
  EXPECT_EQ(post("/api/user/login", {{"username", "admin"}, {"password", wrong}}).status, 401);
  secrets.push_back(wrong);
  test::HttpReply login = post("/api/user/login", {{"username", "admin"}, {"password", "admin"}});
  ASSERT_EQ(login.status, 200);
  const std::string token = json::parse(login.body)["token"];
  test::HttpReply refreshed = http.Request("POST", agent.Url("/api/user/token?token=" + token));
  ASSERT_EQ(refreshed.status, 200);
  const std::string token2 = json::parse(refreshed.body)["token"];
  ASSERT_EQ(post("/api/user/creds",
                 {{"username", "ops"}, {"password", fresh}, {"oldPassword", "admin"}}, token2)
                .status,
            200);
  test::HttpReply relogin = post("/api/user/login", {{"username", "ops"}, {"password", fresh}});
  ASSERT_EQ(relogin.status, 200);
  secrets.insert(secrets.end(), {fresh, token, token2, json::parse(relogin.body)["token"]});

  // An endpoint with an API key, used by a dynamic check that cannot reach it.
  const std::string apiKey = "ApiKey-0123456789abcd";
  secrets.push_back(apiKey);
  test::HttpReply ep =
      post("/api/endpoints",
           {{"name", "ep"}, {"address", "127.0.0.1"}, {"port", 5201}, {"apiKey", apiKey}}, token2);
  ASSERT_EQ(ep.status, 200) << ep.body;
  test::HttpReply check =
      browser.Api("POST", "/depcheck",
                  json{{"limit", {{"limitType", ""}, {"limitValue", 0}}},
                       {"config", {{"endpointId", json::parse(ep.body)["id"]}, {"timeout", 5}}}}
                      .dump());
  EXPECT_EQ(check.status, 200) << check.body;

  // An export, which makes the export key.
  test::HttpReply session = post("/api/sessions", {{"name", "s"}}, token2);
  ASSERT_EQ(session.status, 200);
  const std::string sessionId = json::parse(session.body)["id"];
  EXPECT_EQ(http.Get(agent.Url("/api/sessions/" + sessionId + "/export"),
                     {"Authorization: Bearer " + token2})
                .status,
            200);
  const std::string exportKey = test::ReadFile(agent.Svc().path() + "/data/export.key");
  ASSERT_EQ(exportKey.size(), 32u);
  secrets.insert(secrets.end(), {exportKey, Hex(exportKey), Base64(exportKey)});

  const std::string instance = test::ReadFile(agent.Svc().path() + "/data/web/instance.dat");
  ASSERT_GE(instance.size(), 16u);
  secrets.push_back(instance.substr(0, 16));

  browser.Drop();
  EXPECT_TRUE(agent.Stop());
  const std::string log = agent.Output();
  // The log did record the work (so an empty log cannot pass).
  for (const char* seen : {"failed login", "replacing current authentication values",
                           "checking dynamic endpoint", "removing export temp files"})
    EXPECT_NE(log.find(seen), std::string::npos) << seen << "\n" << log;
  for (const auto& s : secrets) {
    ASSERT_FALSE(s.empty());
    const size_t at = log.find(s);
    EXPECT_EQ(at, std::string::npos)
        << "secret in the log: " << log.substr(at == std::string::npos ? 0 : at, 200);
  }
}

} // namespace
} // namespace agent::cmdtest
