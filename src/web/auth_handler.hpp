#pragma once
// The token check in front of every protected route: finds the token ("Authorization: Bearer"
// or the query parameter "token"), verifies its HS256 signature and its claims, and puts the
// client identifier on the request as the request-local value "clientId".
// Copyable; copies share the signing key. Thread-safe.
#include <memory>
#include <string>

#include "core/logger.hpp"
#include "web/http.hpp"

namespace agent::web {

class AuthHandler {
public:
  AuthHandler(std::string signingKey, Logger log);
  // Answers 400 "Missing or malformed JWT", 401 "Invalid or expired JWT" or 401 "Unauthorized"
  // itself and returns false; returns true when the request may go on.
  bool operator()(Request& req, Response& res) const;

private:
  struct State;
  std::shared_ptr<const State> state_;
};

} // namespace agent::web
