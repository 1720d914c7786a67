// The token check in front of protected routes, and the login, refresh and change-of-credentials
// routes served through the router as the web server mounts them.
#include "web/auth_routes.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/utils.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "web/auth_handler.hpp"
#include "web/router.hpp"
#include "web/token.hpp"

namespace agent::web {
namespace {

using nlohmann::ordered_json;
using test::CaptureCore;
using test::TempDir;

// Tokens are expected to expire one day after their base time, in milliseconds.
constexpr int64_t kDayMs = 86400000;

// Returns the first header whose name matches exactly, or empty when none does.
std::string headerOf(const Response& res, const std::string& name) {
  for (const auto& [n, v] : res.headers)
    if (n == name) return v;
  return "";
}

class AuthRoutesTest : public ::testing::Test {
protected:
  // Each test has a fresh temporary directory, so this first start runs on empty data, where the
  // tests rely on admin/admin logging in.
  AuthRoutesTest() { start(); }

  // A web server start on the data directory: loads credentials and mounts the routes.
  void start() {
    // Replaces the router and reloads AuthData. Tests call start again to simulate a restart on
    // the same directory, or after replacing capture so the routes log into the new one.
    router = std::make_unique<Router>();
    auth = AuthData::getAuthenticationData(dir.path(), WebServerSettings{}, Logger(capture));
    RouterGroup api = router->Group("/api");
    // "prb" reappears as the mode claim of every token the login route issues.
    AddAuthRoutes(api, AuthHandler(auth->SigningKey(), Logger(capture)), auth, "prb",
                  Logger(capture));
  }

  Response post(const std::string& path, const std::string& body,
                const std::string& contentType = "application/json",
                const std::string& token = "") {
    // The path doubles as target with no query string. An empty content type or token leaves that
    // header out, which the refusal cases use to test missing headers.
    Request req;
    req.method = "POST";
    req.path = path;
    req.target = path;
    req.body = body;
    if (!contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    Response res;
    EXPECT_TRUE(router->Dispatch(req, res)) << path;
    return res;
  }

  Response login(const std::string& user, const std::string& password, int64_t ts = 0) {
    ordered_json body{{"username", user}, {"password", password}};
    // A ts of 0 means no ts field, so a client time of exactly 0 cannot be sent this way.
    if (ts != 0) body["ts"] = ts;
    return post("/api/user/login", body.dump());
  }

  // The claims of a token answer, verified with the current signing key.
  ordered_json claimsOf(const Response& res) {
    // The prefix test accepts a charset after application/json. A failed verification still
    // returns a null JSON value, so the caller's checks fail rather than throw.
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(headerOf(res, "Content-Type").rfind("application/json", 0), 0u);
    auto body = ordered_json::parse(res.body);
    auto claims = VerifyToken(body.at("token").get<std::string>(), auth->SigningKey());
    EXPECT_TRUE(claims);
    return claims ? *claims : ordered_json();
  }

  std::string tokenOf(const Response& res) {
    // Reads the token without verifying it, for tests that only send it back.
    return ordered_json::parse(res.body).at("token").get<std::string>();
  }

  TempDir dir;
  std::shared_ptr<CaptureCore> capture = std::make_shared<CaptureCore>();
  std::shared_ptr<AuthData> auth;
  std::unique_ptr<Router> router;
};

TEST_F(AuthRoutesTest, TokenCheckFindsAndVerifiesTheToken) {
  const std::string token = tokenOf(login("admin", "admin"));
  const std::string clientId = VerifyToken(token, auth->SigningKey())->at("clientId");
  // Claims are name, clientId, mode and expiry in milliseconds, so an expiry of 1000 lies long
  // past while the signature is valid.
  const std::string expired =
      *SignToken(ClaimsJson({"admin", "old", "prb", std::to_string(1000)}), auth->SigningKey());

  struct Case {
    std::string name;
    std::string authorization; // header value; empty: no header
    std::string query;
    int status; // 0: passed on
    std::string body;
  };
  // A status of 400 marks a token that could not be found, and 401 one that was found but failed.
  // An expired but well-signed token gets a different body from a bad signature. A malformed
  // Authorization header is refused even when the query holds a good token.
  const std::vector<Case> cases = {
      {"bearer header", "Bearer " + token, "", 0, ""},
      {"scheme in lower case", "bearer " + token, "", 0, ""},
      {"query parameter", "", "token=" + token, 0, ""},
      {"query among others", "", "a=1&token=" + token + "&b=2", 0, ""},
      {"no token", "", "", 400, "Missing or malformed JWT"},
      {"bearer without token", "Bearer", "", 400, "Missing or malformed JWT"},
      {"bearer with blanks only", "Bearer   ", "", 400, "Missing or malformed JWT"},
      {"basic scheme", "Basic x", "", 400, "Missing or malformed JWT"},
      {"scheme glued to token", "Bearer" + token, "", 400, "Missing or malformed JWT"},
      {"malformed header beats query", "Basic x", "token=" + token, 400,
       "Missing or malformed JWT"},
      {"garbage token", "Bearer abc.def.ghi", "", 401, "Invalid or expired JWT"},
      {"token with another key",
       "Bearer " + *SignToken(ClaimsJson({"admin", "x", "prb", "99999999999999"}),
                              "Tk7#rQ2pXothersixteenchr"),
       "", 401, "Invalid or expired JWT"},
      {"expired token", "Bearer " + expired, "", 401, "Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture and handler per case keep the log counts below to this case alone.
    capture = std::make_shared<CaptureCore>();
    AuthHandler handler(auth->SigningKey(), Logger(capture));
    Request req;
    req.method = "GET";
    req.path = "/api/x";
    req.rawQuery = c.query;
    if (!c.authorization.empty()) req.headers.emplace_back("Authorization", c.authorization);
    Response res;
    const bool passed = handler(req, res);
    EXPECT_EQ(passed, c.status == 0);
    if (c.status == 0) {
      // A passing check stores the token's clientId as a request local for the handlers behind it,
      // and logs it at debug level.
      EXPECT_EQ(req.Local("clientId"), clientId);
      EXPECT_EQ(capture->Count("checking user"), 1u);
      EXPECT_EQ(capture->Count(R"(DEBUG	authenticated	{"clientId": ")" + clientId + "\"}"), 1u);
    } else {
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.body, c.body);
      // A refused request leaves no clientId behind.
      EXPECT_EQ(req.Local("clientId"), "");
    }
    EXPECT_EQ(capture->Text().find(token), std::string::npos) << "tokens must not be logged";
  }
}

TEST_F(AuthRoutesTest, LoginAnswersTokenWithNewClientId) {
  // Expiry is taken from server time between these readings, which gives the bounds checked below.
  const int64_t before = UnixMilliSecondAndTime().UnixMilli;
  ordered_json first = claimsOf(login("admin", "admin"));
  const int64_t after = UnixMilliSecondAndTime().UnixMilli;
  ordered_json second = claimsOf(login("admin", "admin"));

  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items())
    keys.push_back(k);
  // ordered_json keeps the claims in the order the token holds them.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "clientId", "mode", "expiry"}));
  EXPECT_EQ(first["name"], "admin");
  EXPECT_EQ(first["mode"], "prb");
  const std::string clientId = first["clientId"];
  // Ten characters and new on each login, so two logins of one user get distinct client ids.
  EXPECT_EQ(clientId.size(), 10u);
  EXPECT_NE(second["clientId"], first["clientId"]);
  const int64_t expiry = std::stoll(first["expiry"].get<std::string>());
  EXPECT_GE(expiry, before + kDayMs);
  EXPECT_LE(expiry, after + kDayMs);
  EXPECT_EQ(capture->Count(R"(successful login	{"username": "admin"})"), 2u);
  // Without ts in the request no override is logged.
  EXPECT_EQ(capture->Count("override token expiry"), 0u);
}

TEST_F(AuthRoutesTest, LoginWithClientTimeOverridesExpiryBase) {
  // With ts one day ahead, the expiry is ts plus one day, about two days from now, instead of one
  // day from server time.
  const int64_t ts = UnixMilliSecondAndTime().UnixMilli + kDayMs;
  ordered_json claims = claimsOf(login("admin", "admin", ts));
  EXPECT_EQ(claims["expiry"], std::to_string(ts + kDayMs));
  const auto lines = capture->Lines();
  auto entry = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("INFO\toverride token expiry with user provided current time\t");
  });
  ASSERT_NE(entry, lines.end()) << capture->Text();
  // The log entry holds both the server's time and the user's, the latter exactly ts.
  EXPECT_NE(entry->find(R"({"system": )"), std::string::npos) << *entry;
  EXPECT_NE(entry->find(R"(, "user": )" + std::to_string(ts) + "}"), std::string::npos) << *entry;
}

TEST_F(AuthRoutesTest, LoginRefusals) {
  struct Case {
    std::string name;
    std::string body;
    std::string contentType;
    int status;
    std::string logEntry;
  };
  // A charset parameter still counts as JSON and reaches the password check (401). Other content
  // types, missing or broken JSON and a ts sent as text are refused with 400 before any check.
  const std::vector<Case> cases = {
      {"wrong password", R"({"username":"admin","password":"s3cr3t-guess"})", "application/json",
       401, R"(INFO	failed login	{"user": "admin"})"},
      {"wrong user", R"({"username":"root","password":"admin"})", "application/json", 401,
       R"(INFO	failed login	{"user": "root"})"},
      {"content type with charset", R"({"username":"admin","password":"s3cr3t-guess"})",
       "application/json; charset=utf-8", 401, "failed login"},
      {"plain text body", R"({"username":"admin","password":"s3cr3t-guess"})", "text/plain", 400,
       "DEBUG\tcredentials parse failure\t{\"error\": "},
      {"no content type", R"({"username":"admin","password":"s3cr3t-guess"})", "", 400,
       "credentials parse failure"},
      {"broken json", R"({"username":"admin","password":"s3cr3t-guess)", "application/json", 400,
       "credentials parse failure"},
      {"empty body", "", "application/json", 400, "credentials parse failure"},
      {"ts as text", R"({"username":"admin","password":"s3cr3t-guess","ts":"1"})",
       "application/json", 400, "credentials parse failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture = std::make_shared<CaptureCore>();
    // start() runs again so the routes log into this case's new capture.
    start();
    Response res = post("/api/user/login", c.body, c.contentType);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.status == 401 ? "Unauthorized" : "Bad Request");
    EXPECT_EQ(capture->Count(c.logEntry), 1u) << capture->Text();
    // The guessed password must never be logged, not even on a parse failure.
    EXPECT_EQ(capture->Text().find("s3cr3t"), std::string::npos) << capture->Text();
  }
}

TEST_F(AuthRoutesTest, RefreshKeepsClientIdAndIgnoresClientTime) {
  // Refresh uses server time, so a client ts ten days ahead at login must not carry over into the
  // refreshed expiry.
  const int64_t ts = UnixMilliSecondAndTime().UnixMilli + 10 * kDayMs;
  const std::string token = tokenOf(login("admin", "admin", ts));
  const std::string clientId = VerifyToken(token, auth->SigningKey())->at("clientId");

  const int64_t before = UnixMilliSecondAndTime().UnixMilli;
  ordered_json refreshed = claimsOf(post("/api/user/token", "", "", token));
  const int64_t after = UnixMilliSecondAndTime().UnixMilli;
  EXPECT_EQ(refreshed["clientId"], clientId);
  const int64_t expiry = std::stoll(refreshed["expiry"].get<std::string>());
  EXPECT_GE(expiry, before + kDayMs);
  EXPECT_LE(expiry, after + kDayMs);
  // Each refresh logs these three debug steps once each.
  for (const char* entry : {"getting claims", "getting token", "signing token"})
    EXPECT_EQ(capture->Count(std::string("DEBUG\t") + entry), 1u) << entry;

  // Without a token the refresh route answers 400, as a missing token does in the check.
  EXPECT_EQ(post("/api/user/token", "", "").status, 400);
}

TEST_F(AuthRoutesTest, ChangeOfCredentialsRefusals) {
  const std::string token = tokenOf(login("admin", "admin"));
  struct Case {
    std::string name;
    ordered_json body;
    std::vector<std::string> logEntries;
  };
  // Lengths are measured after trimming blanks, so " x " and "\ta\n" count as one character. A
  // wrong or missing old password is logged as a failed login of the current user, admin, not of
  // the requested name.
  const std::vector<Case> cases = {
      {"one-character password",
       {{"username", "newuser"}, {"password", "x"}, {"oldPassword", "admin"}},
       {"INFO\tnew credentials invalid length"}},
      {"blanks around one character",
       {{"username", "newuser"}, {"password", " x "}, {"oldPassword", "admin"}},
       {"new credentials invalid length"}},
      {"short user name",
       {{"username", "\ta\n"}, {"password", "newpass"}, {"oldPassword", "admin"}},
       {"new credentials invalid length"}},
      {"wrong old password",
       {{"username", "newuser"}, {"password", "newpass"}, {"oldPassword", "guess-old"}},
       {R"(INFO	failed login	{"user": "admin"})", "INFO\tnew credentials failed auth check"}},
      {"old password missing",
       {{"username", "newuser"}, {"password", "newpass"}},
       {"failed login", "new credentials failed auth check"}},
      {"not an object", ordered_json::array(), {"credentials parse failure"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture = std::make_shared<CaptureCore>();
    start();
    Response res = post("/api/user/creds", c.body.dump(), "application/json", token);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "Bad Request");
    for (const auto& e : c.logEntries)
      EXPECT_EQ(capture->Count(e), 1u) << e << "\n" << capture->Text();
    // No refusal may create the credentials file.
    EXPECT_FALSE(std::filesystem::exists(dir.Join("user.json")));
    EXPECT_EQ(capture->Text().find("guess-old"), std::string::npos);
  }
  // A valid change sent as text/plain is still refused, as is one without a token.
  EXPECT_EQ(post("/api/user/creds",
                 R"({"username":"newuser","password":"newpass",)"
                 R"("oldPassword":"admin"})",
                 "text/plain", token)
                .status,
            400);
  EXPECT_EQ(post("/api/user/creds", "{}", "application/json").status, 400); // no token
}

TEST_F(AuthRoutesTest, ChangeOfCredentialsTakesEffectAndPersists) {
  const std::string token = tokenOf(login("admin", "admin"));
  // Both values carry surrounding blanks. The stored user name and the later login with "n3w pass"
  // show they are trimmed before storing.
  Response res =
      post("/api/user/creds",
           R"({"username":"  operator ","password":" n3w pass\t","oldPassword":"admin"})",
           "application/json", token);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "OK");

  const std::string path = dir.Join("user.json");
  auto stored = ordered_json::parse(test::ReadFile(path));
  EXPECT_EQ(stored["username"], "operator");
  // The stored record holds an argon2id hash, not the password itself.
  EXPECT_TRUE(stored["password"].get<std::string>().starts_with("$argon2id$"));
  EXPECT_EQ(stored["ts"], 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The 07777 mask also requires the setuid, setgid and sticky bits to be clear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The old pair stops working at once.
  EXPECT_EQ(login("admin", "admin").status, 401);
  EXPECT_EQ(claimsOf(login("operator", "n3w pass"))["name"], "operator");
  // Tokens issued before the change stay valid until they expire.
  EXPECT_EQ(post("/api/user/token", "", "", token).status, 200);
  EXPECT_EQ(capture->Text().find("n3w pass"), std::string::npos);

  // A restart on the same directory keeps the new pair and the signing key.
  const std::string key = auth->SigningKey();
  start();
  // A reload on the same directory yields the same key, so the signing key persists in the data
  // directory.
  EXPECT_EQ(auth->SigningKey(), key);
  EXPECT_EQ(login("operator", "n3w pass").status, 200);
  EXPECT_EQ(login("admin", "admin").status, 401);
}

// A password stored in plain text is compared exactly: case and trailing blanks matter. Once
// user.json exists, the built-in admin pair no longer works.
TEST_F(AuthRoutesTest, LegacyPlainPasswordAcceptedUntilChanged) {
  dir.Write("user.json", R"({"username":"legacy","password":"plain-pw","ts":0})", 0600);
  start();
  EXPECT_EQ(login("legacy", "plain-pw").status, 200);
  EXPECT_EQ(login("legacy", "plain-pW").status, 401);
  EXPECT_EQ(login("legacy", "plain-pw ").status, 401);
  EXPECT_EQ(login("admin", "admin").status, 401);

  const std::string token = tokenOf(login("legacy", "plain-pw"));
  // Re-saving the same password stores it hashed, and the same login keeps working.
  EXPECT_EQ(post("/api/user/creds",
                 R"({"username":"legacy","password":"plain-pw","oldPassword":"plain-pw"})",
                 "application/json", token)
                .status,
            200);
  auto stored = ordered_json::parse(test::ReadFile(dir.Join("user.json")));
  EXPECT_TRUE(stored["password"].get<std::string>().starts_with("$argon2id$"));
  EXPECT_EQ(login("legacy", "plain-pw").status, 200);
}

// Deleting instance.dat and restarting changes the signing key: the earlier token fails with the
// bad-signature message, not the expiry one.
TEST_F(AuthRoutesTest, TokensOfAnEarlierInstanceAreRefused) {
  const std::string token = tokenOf(login("admin", "admin"));
  std::filesystem::remove(dir.Join("instance.dat"));
  start();
  Response res = post("/api/user/token", "", "", token);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "Invalid or expired JWT");
}

} // namespace
} // namespace agent::web
