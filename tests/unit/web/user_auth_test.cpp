// Loading of the instance identifier and stored credentials, storing new credentials, and the
// decoding of the two request bodies.
#include "web/user_auth.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace agent::web {
namespace {

using test::CaptureCore;
using test::TempDir;

mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool allLetters(const std::string& s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

class UserAuthTest : public ::testing::Test {
protected:
  std::shared_ptr<AuthData> load() {
    return AuthData::getAuthenticationData(dir.path(), settings, Logger(capture));
  }
  std::string instancePath() const { return dir.Join("instance.dat"); }
  std::string userPath() const { return dir.Join("user.json"); }

  TempDir dir;
  std::shared_ptr<CaptureCore> capture = std::make_shared<CaptureCore>();
  WebServerSettings settings; // prefix "Tk7#rQ2pX", default user "admin"/"admin"
};

TEST_F(UserAuthTest, InstanceIdFromFile) {
  struct Case {
    std::string name;
    std::optional<std::string> content; // nullopt: no file
    std::string wantId;                 // empty: a newly generated one
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ""},
      {"exact", "abcdefghijklmnop", "abcdefghijklmnop"},
      {"twenty letters keep the first sixteen", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOP"},
      {"separators and line end removed", "abcd-efgh_ijkl mnop\n", "abcdefghijklmnop"},
      {"digits count", "0123456789abcdefXYZ", "0123456789abcdef"},
      {"damaged: too short", "short", ""},
      {"damaged: fifteen after cleaning", "abcdefghijklmn-o", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(instancePath());
    capture = std::make_shared<CaptureCore>();
    if (c.content) dir.Write("instance.dat", *c.content, 0644);

    auto auth = load();
    const std::string& key = auth->SigningKey();
    ASSERT_EQ(key.size(), 25u);
    EXPECT_EQ(key.substr(0, 9), settings.TokenKeyPrefix);
    const std::string id = key.substr(9);
    if (c.wantId.empty()) {
      EXPECT_TRUE(allLetters(id)) << id;
      EXPECT_EQ(test::ReadFile(instancePath()), id);
      EXPECT_EQ(fileMode(instancePath()), 0600u);
      EXPECT_EQ(capture->Count("generated new instance id"), 1u);
    } else {
      EXPECT_EQ(id, c.wantId);
      EXPECT_EQ(test::ReadFile(instancePath()), *c.content); // left as it was
      EXPECT_EQ(capture->Count("using instance id"), 1u);
    }
    EXPECT_EQ(capture->Count("instance id file check (" + instancePath() + ") failed: open "),
              c.content ? 0u : 1u);
    EXPECT_EQ(capture->Text().find(id), std::string::npos) << "the identifier must not be logged";
  }
}

TEST_F(UserAuthTest, SigningKeyStableAcrossStartsUntilInstanceFileIsLost) {
  const std::string first = load()->SigningKey();
  EXPECT_EQ(load()->SigningKey(), first);
  std::filesystem::remove(instancePath());
  EXPECT_NE(load()->SigningKey(), first);
}

TEST_F(UserAuthTest, StoredCredentialsOrDefaults) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
    bool usesStored;
    std::string errorEntry; // expected error entry prefix, path appended
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, ""},
      {"legacy plain password", R"({"username":"op","password":"secret","ts":0})", true, ""},
      {"damaged json", R"({"username":"op","password)", false, "user creds file parse ("},
      {"not an object", "[1]", false, "user creds file parse ("},
      {"username not text", R"({"username":5,"password":"secret"})", false,
       "user creds file parse ("},
      {"empty password", R"({"username":"op","password":"","ts":0})", false,
       "user creds file invalid ("},
      {"missing username", R"({"password":"secret"})", false, "user creds file invalid ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(userPath());
    capture = std::make_shared<CaptureCore>();
    if (c.content) dir.Write("user.json", *c.content, 0600);

    auto auth = load();
    if (c.usesStored) {
      EXPECT_EQ(auth->Username(), "op");
      EXPECT_TRUE(auth->CheckCredentials("op", "secret"));
      EXPECT_FALSE(auth->CheckCredentials("op", "secreT"));
      EXPECT_FALSE(auth->CheckCredentials("admin", "admin"));
      EXPECT_EQ(capture->Count(R"(using updated credentials	{"username": "op"})"), 1u);
    } else {
      EXPECT_EQ(auth->Username(), "admin");
      EXPECT_TRUE(auth->CheckCredentials("admin", "admin"));
      EXPECT_EQ(capture->Count("using default user authentication"), 1u);
    }
    if (!c.errorEntry.empty()) {
      EXPECT_EQ(capture->Count("ERROR\t" + c.errorEntry + userPath() + ")"), 1u) << capture->Text();
    }
    EXPECT_EQ(capture->Text().find("secret"), std::string::npos);
  }
}

TEST_F(UserAuthTest, UnreadableCredentialsFileFallsBackToDefaults) {
  std::filesystem::create_directory(userPath()); // exists, but reading fails
  auto auth = load();
  EXPECT_EQ(auth->Username(), "admin");
  EXPECT_EQ(capture->Count("user creds file load (" + userPath() + ") failed: read "), 1u)
      << capture->Text();
  EXPECT_EQ(capture->Count("using default user authentication"), 1u);
}

TEST_F(UserAuthTest, StoreWritesHashedRecordAtomically) {
  auto auth = load();
  ASSERT_FALSE(auth->storeUserAndPass("operator", "n3w-pass"));

  EXPECT_EQ(auth->Username(), "operator");
  EXPECT_TRUE(auth->CheckCredentials("operator", "n3w-pass"));
  EXPECT_FALSE(auth->CheckCredentials("operator", "admin"));
  EXPECT_FALSE(auth->CheckCredentials("admin", "n3w-pass"));

  const std::string text = test::ReadFile(userPath());
  auto record = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"username", "password", "ts"}));
  EXPECT_EQ(record["username"], "operator");
  EXPECT_TRUE(record["password"].get<std::string>().starts_with("$argon2id$"));
  EXPECT_EQ(record["ts"], 0);
  EXPECT_EQ(text.find("n3w-pass"), std::string::npos);
  EXPECT_EQ(fileMode(userPath()), 0600u);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("tempUser.")) << e.path();

  // Two salts: storing the same password again gives a different hash.
  ASSERT_FALSE(auth->storeUserAndPass("operator", "n3w-pass"));
  EXPECT_NE(nlohmann::ordered_json::parse(test::ReadFile(userPath()))["password"],
            record["password"]);

  // The next start uses the stored pair.
  auto reloaded = load();
  EXPECT_TRUE(reloaded->CheckCredentials("operator", "n3w-pass"));
  EXPECT_FALSE(reloaded->CheckCredentials("admin", "admin"));

  const std::string log = capture->Text();
  EXPECT_NE(log.find("storing new authentication"), std::string::npos);
  EXPECT_NE(log.find("replacing current authentication values"), std::string::npos);
  EXPECT_EQ(log.find("n3w-pass"), std::string::npos);
  EXPECT_EQ(log.find("$argon2id$"), std::string::npos);
}

TEST_F(UserAuthTest, FailedStoreKeepsPreviousCredentials) {
  auto auth = AuthData::getAuthenticationData(dir.Join("missing-dir"), settings, Logger(capture));
  Error err = auth->storeUserAndPass("operator", "n3w-pass");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unable to store new credentials");
  EXPECT_EQ(capture->Count("ERROR\tuser creds temp file creation failed: open " +
                           dir.Join("missing-dir") + "/tempUser."),
            1u)
      << capture->Text();
  EXPECT_EQ(auth->Username(), "admin");
  EXPECT_TRUE(auth->CheckCredentials("admin", "admin"));
  EXPECT_EQ(capture->Count("replacing current authentication values"), 0u);
}

TEST(UserAuthDecodeTest, Bodies) {
  struct Case {
    std::string json;
    bool ok;
    int64_t ts;
  };
  const std::vector<Case> cases = {
      {R"({"username":"a","password":"b","ts":1700000000000})", true, 1700000000000},
      {R"({"username":"a","password":"b"})", true, 0},
      {R"({"username":"a","password":"b","ts":null,"other":[1]})", true, 0},
      {R"({"username":"a","password":"b","ts":-5})", true, -5},
      {R"({"username":"a","password":"b","ts":1.5})", false, 0},
      {R"({"username":"a","password":"b","ts":"1"})", false, 0},
      {R"({"username":"a","password":"b","ts":9223372036854775808})", false, 0},
      {R"({"username":["a"],"password":"b"})", false, 0},
      {R"({"username":"a","password":true})", false, 0},
      {R"("text")", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto u = DecodeUserAuth(nlohmann::ordered_json::parse(c.json));
    ASSERT_EQ(u.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->Username, "a");
    EXPECT_EQ(u->Password, "b");
    EXPECT_EQ(u->Ts, c.ts);
  }

  auto creds = DecodeChangeCreds(
      nlohmann::ordered_json::parse(R"({"username":"u","password":"p","oldPassword":"o"})"));
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->Username, "u");
  EXPECT_EQ(creds->Password, "p");
  EXPECT_EQ(creds->OldPassword, "o");
  EXPECT_FALSE(DecodeChangeCreds(nlohmann::ordered_json::parse(R"({"oldPassword":1})")));
}

} // namespace
} // namespace agent::web
