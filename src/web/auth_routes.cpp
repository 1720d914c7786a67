/*
 * Serves the login, token refresh and credential change endpoints. AddAuthRoutes builds one
 * immutable AuthRoutes that all three route lambdas share. Login needs no token; the other two run
 * behind the authentication handler, so Refresh can read the client identifier it stored. Login
 * and refresh both end in makeClaims and answerToken, which sign the claims with the credentials'
 * signing key and answer with a JSON object holding "token". Request bodies are accepted as JSON
 * only.
 */
#include "web/auth_routes.hpp"

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/utils.hpp"
#include "web/token.hpp"

namespace agent::web {

namespace {

// 24 hours: 24 * 60 * 60 * 1000 = 86,400,000 ms are added to the expiry base.
constexpr int64_t kTokenLifetimeMs = 24LL * 60 * 60 * 1000;
constexpr size_t kClientIdLength = 10;
// Checked after trimming, so "a" or " a " is rejected and "ab" is accepted.
constexpr size_t kMinCredentialLength = 2;

// Strips all six ASCII whitespace characters, not only spaces and tabs.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

// The handlers of the three routes, sharing the credentials, the mode and the logger.
class AuthRoutes {
public:
  AuthRoutes(std::shared_ptr<AuthData> auth, APP_MODE mode, Logger log)
      : auth_(std::move(auth)), mode_(std::move(mode)), log_(std::move(log)) {}

  void Login(Request& req, Response& res) const {
    auto body = readBody(req, DecodeUserAuth);
    if (!body) {
      log_.Debug("credentials parse failure", {{"error", body.error()}});
      res.Status(400);
      return;
    }
    if (!checkCredentials(body->Username, body->Password)) {
      res.Status(401);
      return;
    }
    log_.Debug("successful login", {{"username", body->Username}});
    // Each login gets a fresh random client identifier of 10 characters, and the client's Ts, when
    // it is 1 or more, becomes the expiry base.
    answerToken(res, makeClaims(RandomString(kClientIdLength), body->Ts));
  }

  void Refresh(Request& req, Response& res) const {
    log_.Debug("getting claims");
    const std::string clientId = req.Local("clientId");
    log_.Debug("getting token");
    // A client time of 0 keeps the agent's clock as the base, so a refreshed token keeps its
    // client identifier and expires 24 hours from now.
    auto claims = makeClaims(clientId, 0);
    log_.Debug("signing token");
    answerToken(res, claims);
  }

  void ChangeCredentials(Request& req, Response& res) const {
    auto body = readBody(req, DecodeChangeCreds);
    if (!body) {
      log_.Debug("credentials parse failure", {{"error", body.error()}});
      res.Status(400);
      return;
    }
    // Only the new user name and password are trimmed; the old password is checked exactly as
    // sent.
    const std::string username(trimSpace(body->Username));
    const std::string password(trimSpace(body->Password));
    if (username.size() < kMinCredentialLength || password.size() < kMinCredentialLength) {
      log_.Info("new credentials invalid length");
      res.Status(400);
      return;
    }
    // The old password is checked against the stored user name, not the one in the body, and a
    // mismatch answers 400 rather than 401.
    if (!checkCredentials(auth_->Username(), body->OldPassword)) {
      log_.Info("new credentials failed auth check");
      res.Status(400);
      return;
    }
    // A truthy result of storeUserAndPass is answered with 500.
    if (auth_->storeUserAndPass(username, password)) {
      res.Status(500);
      return;
    }
    res.Status(200);
  }

private:
  // Reads a JSON body sent as application/json and decodes it.
  template <class Decode>
  static auto readBody(const Request& req, Decode decode)
      -> decltype(decode(std::declval<const nlohmann::ordered_json&>())) {
    // ContentType is lower-cased and stripped of parameters, so "Application/JSON; charset=utf-8"
    // passes.
    if (req.ContentType() != "application/json") {
      return Error::New("unsupported content type \"" + req.ContentType() + "\"");
    }
    auto json = ParseJson(req.body);
    if (!json) {
      // The parser quotes the text it read last, which may be part of a password: keep only
      // the position and the kind of the syntax error.
      std::string text = json.error().Text();
      if (auto cut = text.find("; last read"); cut != std::string::npos) text.resize(cut);
      return Error::New(text);
    }
    return decode(*json);
  }

  // Compares with the current credentials; a mismatch is logged with the given user name only.
  bool checkCredentials(const std::string& username, const std::string& password) const {
    if (auth_->CheckCredentials(username, password)) return true;
    log_.Info("failed login", {{"user", username}});
    return false;
  }

  // The claims for a client; a client time of 1 or more replaces the agent's time as the base
  // of the expiry.
  nlohmann::ordered_json makeClaims(const std::string& clientId, int64_t clientTs) const {
    int64_t base = UnixMilliSecondAndTime().UnixMilli;
    // For example, a clientTs of 5000 gives an expiry of 5000 + 86,400,000 = 86,405,000; 0 or a
    // negative value keeps the agent's time.
    if (clientTs >= 1) {
      log_.Info("override token expiry with user provided current time",
                {{"system", base}, {"user", clientTs}});
      base = clientTs;
    }
    // The expiry goes into the claims as a decimal string, next to the stored user name, the
    // client identifier and the mode.
    TokenClaims claims{auth_->Username(), clientId, mode_, std::to_string(base + kTokenLifetimeMs)};
    return ClaimsJson(claims);
  }

  void answerToken(Response& res, const nlohmann::ordered_json& claims) const {
    // If signing fails, the answer is 500 with only the status text.
    auto token = SignToken(claims, auth_->SigningKey());
    if (!token) {
      res.Status(500);
      return;
    }
    nlohmann::ordered_json answer;
    answer["token"] = *token;
    res.Json(200, EncodeJson(answer));
  }

  std::shared_ptr<AuthData> auth_;
  APP_MODE mode_;
  Logger log_;
};

} // namespace

void AddAuthRoutes(RouterGroup& api, const AuthHandler& authHandler, std::shared_ptr<AuthData> auth,
                   APP_MODE mode, Logger log) {
  // One const instance is captured by all three lambdas, so the handlers live as long as the
  // routes and only read their state.
  auto routes =
      std::make_shared<const AuthRoutes>(std::move(auth), std::move(mode), std::move(log));
  api.Post("/user/login", [routes](Request& req, Response& res) { routes->Login(req, res); });
  // The authentication handler in braces guards this route, which is why Refresh can rely on the
  // "clientId" local it sets.
  api.Post("/user/token", {authHandler},
           [routes](Request& req, Response& res) { routes->Refresh(req, res); });
  api.Post("/user/creds", {authHandler},
           [routes](Request& req, Response& res) { routes->ChangeCredentials(req, res); });
}

} // namespace agent::web
