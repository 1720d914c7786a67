/*
 * Holds the agent's login credentials and the key tokens are signed with. getAuthenticationData
 * builds an AuthData at start: the signing key is the configured prefix plus a 16-character
 * instance identifier kept in a file, and the pair comes from the user file when it holds a usable
 * one, otherwise from the settings' defaults. CheckCredentials compares against a snapshot of the
 * pair; storeUserAndPass hashes a new password, replaces the user file and then swaps the pair in
 * memory. The decoders turn JSON into UserAuth and ChangeCreds.
 */
#include "web/user_auth.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/fs_utils.hpp"
#include "core/json_writer.hpp"
#include "core/utils.hpp"

namespace agent::web {

namespace {

constexpr size_t kInstanceIdLength = 16;
constexpr std::string_view kHashPrefix = "$argon2id$";
constexpr const char* kTempPrefix = "tempUser.";

// Called from the constructor before any hashing; call_once makes concurrent first calls run
// sodium_init only once.
void ensureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      // Without libsodium no password can be hashed or checked; nothing sensible can go on.
      std::fputs("fatal: libsodium initialisation failed\n", stderr);
      std::abort();
    }
  });
}

// Equality of two byte strings in time that depends on neither content nor length: both are
// reduced to SHA-256 digests, which are compared in constant time.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  // With digests of fixed size, a length difference between the inputs does not shortcut the
  // comparison; if either digest fails the result is false.
  unsigned char da[32], db[32];
  unsigned int la = 0, lb = 0;
  bool ok = EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) == 1 &&
            EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) == 1 && la == 32 &&
            lb == 32;
  return ok && CRYPTO_memcmp(da, db, 32) == 0;
}

Error typeError(std::string_view key, std::string_view want, const nlohmann::ordered_json& v) {
  return Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into field " +
                    std::string(key) + " of type " + std::string(want));
}

// Reads an optional string member into out; null and absence leave out unchanged.
Error readString(const nlohmann::ordered_json& j, std::string_view key, std::string& out) {
  auto it = j.find(key);
  // Absent and null members are not errors, so every field of the decoded structs is optional.
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_string()) return typeError(key, "string", *it);
  out = it->get<std::string>();
  return Error();
}

Error readInt64(const nlohmann::ordered_json& j, std::string_view key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  // An unsigned value is accepted only up to INT64_MAX, so 9223372036854775808 is a type error, as
  // are floats, strings and booleans.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return Error();
  }
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return Error();
  }
  return typeError(key, "int64", *it);
}

// Without this check a non-object would pass, since find on it finds nothing and every field would
// read as absent.
Error requireObject(const nlohmann::ordered_json& j) {
  if (j.is_object()) return Error();
  return Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into an object");
}

uint32_t randomNumber() {
  uint32_t n = 0;
  // A failure of the random source ends the process; no weaker number is used.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) {
    std::fputs("fatal: the cryptographic random source failed\n", stderr);
    std::abort();
  }
  return n;
}

} // namespace

// Fields keep their defaults when absent or null; the first wrongly typed field stops decoding
// with its error.
Result<UserAuth> DecodeUserAuth(const nlohmann::ordered_json& j) {
  UserAuth u;
  if (auto err = requireObject(j)) return err;
  if (auto err = readString(j, "username", u.Username)) return err;
  if (auto err = readString(j, "password", u.Password)) return err;
  if (auto err = readInt64(j, "ts", u.Ts)) return err;
  return u;
}

Result<ChangeCreds> DecodeChangeCreds(const nlohmann::ordered_json& j) {
  ChangeCreds c;
  if (auto err = requireObject(j)) return err;
  if (auto err = readString(j, "username", c.Username)) return err;
  if (auto err = readString(j, "password", c.Password)) return err;
  if (auto err = readString(j, "oldPassword", c.OldPassword)) return err;
  return c;
}

// Hashes written by crypto_pwhash_str start with this prefix; any other stored string is compared
// as plain text.
bool IsPasswordHash(std::string_view stored) { return stored.starts_with(kHashPrefix); }

AuthData::AuthData(std::string dataDir, std::string signingKey, std::string username,
                   std::string password, Logger log)
    : dataDir_(std::move(dataDir)), signingKey_(std::move(signingKey)),
      log_(std::move(log)), current_{std::move(username), std::move(password)} {
  ensureSodium();
}

std::shared_ptr<AuthData> AuthData::getAuthenticationData(const std::string& dataDir,
                                                          const WebServerSettings& settings,
                                                          Logger log) {
  log.Debug("checking authentication");

  // The instance identifier: letters and digits of "instance.dat", at most 16 of them.
  const std::string instancePath = JoinPath(dataDir, kInstanceFile);
  std::string instanceId;
  if (auto data = ReadWholeFile(instancePath); !data) {
    log.Errorf("instance id file check ({}) failed: {}", instancePath, data.error().Text());
  } else {
    instanceId = std::move(*data);
    RE2::GlobalReplace(&instanceId, NonAlphanumericRegex(), "");
    if (instanceId.size() > kInstanceIdLength) instanceId.resize(kInstanceIdLength);
  }
  // Non-alphanumeric characters such as a trailing newline are stripped and the rest cut to 16;
  // anything shorter, an empty or unreadable file included, is replaced by a fresh random
  // identifier.
  if (instanceId.size() != kInstanceIdLength) {
    instanceId = RandomString(kInstanceIdLength);
    log.Info("generated new instance id");
    // A failed write only means the identifier (and so every token) is new at the next start.
    (void)WriteFileWithMode(instancePath, instanceId, 0600);
  } else {
    log.Info("using instance id");
  }
  std::string signingKey = settings.TokenKeyPrefix + instanceId;

  // The stored credentials, when "user.json" holds a usable pair.
  const std::string userPath = JoinPath(dataDir, kUserFile);
  struct stat st {};
  // A missing user file is normal and silent; any other stat failure is logged, and every failure
  // here falls back to the defaults.
  if (::stat(userPath.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) {
      log.Errorf("user creds file check ({}) failed: {}", userPath,
                 "stat " + userPath + ": " + ErrnoText(e));
    }
  } else if (auto data = ReadWholeFile(userPath); !data) {
    log.Errorf("user creds file load ({}) failed: {}", userPath, data.error().Text());
  } else {
    auto json = ParseJson(*data);
    Result<UserAuth> stored = json ? DecodeUserAuth(*json) : Result<UserAuth>(json.error());
    // Unparseable JSON, a wrong type, or an empty username or password each log an error and fall
    // through to the defaults.
    if (!stored) {
      log.Errorf("user creds file parse ({}) failed: {}", userPath, stored.error().Text());
    } else if (stored->Username.empty() || stored->Password.empty()) {
      log.Errorf("user creds file invalid ({})", userPath);
    } else {
      log.Info("using updated credentials", {{"username", stored->Username}});
      return std::make_shared<AuthData>(dataDir, std::move(signingKey), std::move(stored->Username),
                                        std::move(stored->Password), std::move(log));
    }
  }

  log.Info("using default user authentication");
  return std::make_shared<AuthData>(dataDir, std::move(signingKey), settings.DefaultUser,
                                    settings.DefaultPassword, std::move(log));
}

AuthData::Pair AuthData::current() const {
  std::lock_guard lk(mu_);
  return current_;
}

std::string AuthData::Username() const {
  std::lock_guard lk(mu_);
  return current_.username;
}

bool AuthData::CheckCredentials(std::string_view username, std::string_view password) const {
  // One snapshot of the pair, so a concurrent change is seen entirely or not at all; the slow
  // hash check runs outside the lock.
  const Pair pair = current();
  // Both checks always run and are combined only at the end, so a wrong username costs as much
  // time as a wrong password.
  const bool userOk = constantTimeEquals(pair.username, username);
  bool passwordOk = false;
  if (IsPasswordHash(pair.password)) {
    // The stored hash string carries its own salt and parameters.
    passwordOk =
        crypto_pwhash_str_verify(pair.password.c_str(), password.data(), password.size()) == 0;
  } else {
    passwordOk = constantTimeEquals(pair.password, password);
  }
  return userOk && passwordOk;
}

Error AuthData::storeUserAndPass(const std::string& username, const std::string& password) {
  // storeMu_ serializes whole stores so two changes cannot race on the user file; mu_ is taken
  // only for the final swap, so CheckCredentials is not held up by hashing and disk writes.
  std::lock_guard storeLock(storeMu_);
  log_.Debug("storing new authentication");
  auto fail = [this](const std::string& message) {
    log_.Error(message);
    return Error::New("unable to store new credentials");
  };

  char hash[crypto_pwhash_STRBYTES];
  // Interactive limits of libsodium; the resulting string, terminator included, fits in
  // crypto_pwhash_STRBYTES.
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return fail("user creds serialization failed: password hashing failed");
  }
  nlohmann::ordered_json record;
  record["username"] = username;
  record["password"] = std::string(hash);
  record["ts"] = 0;
  const std::string json = EncodeJson(record);

  std::string tempPath;
  int fd = -1;
  int openErr = 0;
  // O_EXCL makes creation fail if the name exists, so a collision tries another random name, up to
  // 1000 times; any other open error stops at once.
  for (int attempt = 0; attempt < 1000 && fd < 0; attempt++) {
    tempPath = JoinPath(dataDir_, kTempPrefix + std::to_string(randomNumber()));
    fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    openErr = errno;
    if (fd < 0 && openErr != EEXIST) break;
  }
  if (fd < 0) {
    return fail("user creds temp file creation failed: open " + tempPath + ": " +
                ErrnoText(openErr));
  }

  std::string failure;
  size_t done = 0;
  // Writes may be partial or interrupted; the loop resumes at done until all bytes are out.
  while (done < json.size()) {
    ssize_t n = ::write(fd, json.data() + done, json.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = "user creds temp file write failed: write " + tempPath + ": " + ErrnoText(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The content is flushed to disk before the rename, so the new name should not point at
  // unwritten data after a crash.
  if (failure.empty() && ::fsync(fd) != 0) {
    failure = "user creds temp file write failed: sync " + tempPath + ": " + ErrnoText(errno);
  }
  if (::close(fd) != 0 && failure.empty()) {
    failure = "user creds temp file close failed: close " + tempPath + ": " + ErrnoText(errno);
  }
  const std::string userPath = JoinPath(dataDir_, kUserFile);
  // rename replaces the user file in one step; readers see the old or the new content, never a
  // mix.
  if (failure.empty() && ::rename(tempPath.c_str(), userPath.c_str()) != 0) {
    failure = "user creds file replace failed: rename " + tempPath + " " + userPath + ": " +
              ErrnoText(errno);
  }
  // On any failure the temp file is removed and the in-memory pair stays as it was.
  if (!failure.empty()) {
    ::unlink(tempPath.c_str());
    return fail(failure);
  }
  // Make the rename itself durable; a failure here changes nothing for the running agent.
  if (int dfd = ::open(dataDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }

  log_.Info("replacing current authentication values");
  std::lock_guard lk(mu_);
  // The in-memory password becomes the hash, not the plain text, so later checks go through
  // crypto_pwhash_str_verify.
  current_ = Pair{username, hash};
  return Error();
}

} // namespace agent::web
