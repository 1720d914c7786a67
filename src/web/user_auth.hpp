#pragma once
// The operator's credentials and the token signing key. At start they are loaded from the web
// data directory ("instance.dat" gives the instance identifier behind the key, "user.json" the
// stored user name and password hash, the settings' defaults otherwise); a change of credentials
// is stored atomically with the password as an argon2id hash.
// Thread-safe: the current pair is read and replaced under a lock, so a check sees either the
// old or the new pair; the signing key never changes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/logger.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"

namespace agent::web {

// The login request body and the stored credentials record.
struct UserAuth {
  std::string Username; // "username"
  std::string Password; // "password": the password, or in the file its argon2id hash
  int64_t Ts = 0;       // "ts": a login's client time in Unix ms; always 0 in the file
};

// The body of a change of credentials.
struct ChangeCreds {
  std::string Username;    // "username": the new user name
  std::string Password;    // "password": the new password
  std::string OldPassword; // "oldPassword": the current password
};

// Decoding of the two bodies: a JSON object whose listed members, when present and not null,
// have the right types; other members are ignored.
Result<UserAuth> DecodeUserAuth(const nlohmann::ordered_json& j);
Result<ChangeCreds> DecodeChangeCreds(const nlohmann::ordered_json& j);

// True when stored is an argon2id hash string rather than a password kept as it is.
bool IsPasswordHash(std::string_view stored);

class AuthData {
public:
  // The files in the web data directory.
  static constexpr const char* kInstanceFile = "instance.dat";
  static constexpr const char* kUserFile = "user.json";

  // getAuthenticationData: loads (or makes) the instance identifier, builds the signing key
  // from the settings' prefix and loads the stored credentials, falling back to the defaults.
  // Never fails; every problem is logged and handled as described at each step.
  static std::shared_ptr<AuthData>
  getAuthenticationData(const std::string& dataDir, const WebServerSettings& settings, Logger log);

  // The HS256 key: the prefix followed by the 16-letter instance identifier.
  const std::string& SigningKey() const { return signingKey_; }
  // The current user name.
  std::string Username() const;
  // Compares a user name and password with the current pair: the name byte for byte in constant
  // time, the password against its argon2id hash, or in constant time against a password still
  // stored as it is.
  bool CheckCredentials(std::string_view username, std::string_view password) const;

  // storeUserAndPass: writes the new pair (password hashed) to "user.json" through a temporary
  // file and a rename, then makes it current. Error: "unable to store new credentials", with
  // the cause logged; the previous pair then stays current.
  Error storeUserAndPass(const std::string& username, const std::string& password);

  AuthData(std::string dataDir, std::string signingKey, std::string username, std::string password,
           Logger log);

private:
  struct Pair {
    std::string username;
    std::string password; // argon2id hash string, or a legacy password kept as it is
  };
  Pair current() const;

  const std::string dataDir_;
  const std::string signingKey_;
  Logger log_;
  std::mutex storeMu_;    // serialises whole stores, so the file and the current pair agree
  mutable std::mutex mu_; // guards current_
  Pair current_;
};

} // namespace agent::web
