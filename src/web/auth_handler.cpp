/*
 * Checks a request's token before protected routes run. findToken takes the token from the
 * Authorization header or the "token" query parameter. VerifyToken checks it against the signing
 * key, and CheckClaims checks the claims against the current time in milliseconds; the resulting
 * client identifier is then stored in the request's locals. Each failure writes its own answer and
 * returns false. The key and logger sit in one immutable State behind a shared pointer, so copies
 * of the handler share them and calls only read them.
 */
#include "web/auth_handler.hpp"

#include <nlohmann/json.hpp>

#include "core/utils.hpp"
#include "web/token.hpp"

namespace agent::web {

namespace {

constexpr std::string_view kScheme = "Bearer";

// ASCII-only case folding, so "bearer", "BEARER" and "Bearer" all match the scheme; other bytes
// must be equal.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The token of a request: from "Authorization: Bearer <token>" when that header is given (any
// other form of it is malformed), else from the query parameter "token". Empty when none.
std::string findToken(const Request& req) {
  const std::string header = req.Header("Authorization");
  if (!header.empty()) {
    std::string_view h = header;
    // The scheme must be followed by a space or tab: "Bearer abc" yields "abc", while "Bearerabc",
    // "Bearer" alone or "Basic abc" yield an empty token, and the query parameter is then not
    // consulted.
    if (h.size() <= kScheme.size() || !equalFold(h.substr(0, kScheme.size()), kScheme) ||
        (h[kScheme.size()] != ' ' && h[kScheme.size()] != '\t')) {
      return {};
    }
    // Surrounding spaces and tabs are dropped, so "Bearer   " gives an empty token and thus a 400
    // answer.
    return std::string(trimSpaces(h.substr(kScheme.size())));
  }
  return req.Query("token");
}

} // namespace

struct AuthHandler::State {
  std::string signingKey;
  Logger log;
};

AuthHandler::AuthHandler(std::string signingKey, Logger log)
    : state_(std::make_shared<const State>(State{std::move(signingKey), std::move(log)})) {}

bool AuthHandler::operator()(Request& req, Response& res) const {
  const std::string token = findToken(req);
  if (token.empty()) {
    res.Text(400, "Missing or malformed JWT");
    return false;
  }
  auto claims = VerifyToken(token, state_->signingKey);
  if (!claims) {
    res.Text(401, "Invalid or expired JWT");
    return false;
  }
  state_->log.Debug("checking user");
  // The claims are judged against the agent's own clock in Unix milliseconds.
  auto clientId = CheckClaims(*claims, UnixMilliSecondAndTime().UnixMilli);
  if (!clientId) {
    res.Status(401);
    return false;
  }
  // Later handlers, such as the token refresh, read the identifier back through Local("clientId").
  req.locals["clientId"] = *clientId;
  state_->log.Debug("authenticated", {{"clientId", *clientId}});
  return true;
}

} // namespace agent::web
