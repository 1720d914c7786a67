#pragma once
// Compact JSON Web Tokens signed with HMAC-SHA256 (HS256): signing a claims object and verifying
// a token's form, algorithm and signature, plus the check of the claims the agent relies on.
// Stateless; safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace agent::web {

// The claims of an agent token, in the order they are written.
struct TokenClaims {
  std::string Name;     // "name": the user name at signing time
  std::string ClientId; // "clientId": the client identifier
  std::string Mode;     // "mode": the agent's mode
  std::string Expiry;   // "expiry": decimal Unix milliseconds at which the token stops being valid
};

// The claims as the JSON object that a token carries.
nlohmann::ordered_json ClaimsJson(const TokenClaims& claims);

// Signs a claims object: base64url(header) "." base64url(claims) "." base64url(HMAC-SHA256).
Result<std::string> SignToken(const nlohmann::ordered_json& claims, std::string_view key);

// Verifies a token's three parts, that its header names HS256 and that the signature matches
// (compared in constant time), and returns its claims object. Any failure is an error.
Result<nlohmann::ordered_json> VerifyToken(std::string_view token, std::string_view key);

// Checks the claims of a verified token: "expiry" a JSON string holding a decimal integer later
// than nowMs, and "clientId" a string. Returns the client identifier.
Result<std::string> CheckClaims(const nlohmann::ordered_json& claims, int64_t nowMs);

// Base64url without padding (RFC 4648 section 5), as tokens use it.
std::string Base64UrlEncode(std::string_view data);
// Strict decoding: only the url alphabet, no padding, no stray bits in the last character.
Result<std::string> Base64UrlDecode(std::string_view text);

} // namespace agent::web
