// Session export through the REST API of the real agent, read back with export-tool: archive
// contents and order, encryption layout, the generated key, and temporary files left behind.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "session_fixture.hpp"

namespace agent {
namespace {

std::string exportTool() {
  // export-tool is expected beside the agent binary. If the path has no '/', rfind gives npos, and
  // the whole path gets "/export-tool" appended.
  std::string bin = AGENT_BINARY;
  return bin.substr(0, bin.rfind('/')) + "/export-tool";
}

// The entries of the agent's temporary directory, without those of the test's own helpers.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // rfind(prefix, 0) == 0 is a prefix test. It skips names starting with "agent-test-", and
      // also "." and "..".
      if (name != "." && name != ".." && name.rfind("agent-test-", 0) != 0) names.push_back(name);
    }
    closedir(d);
  }
  // Sorted, so comparisons and failure output do not depend on readdir order.
  std::sort(names.begin(), names.end());
  return names;
}

// The agent runs with its own temporary directory, so the test sees every file it leaves there.
class SessionExportTest : public SessionApiTest {
protected:
  static void SetUpTestSuite() {
    tmp_ = new test::TempDir();
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? old : "";
    // TMPDIR is changed only around the base setup, so the started agent inherits it. It is
    // restored afterwards so the test's own temporary files go elsewhere. An empty old value is
    // treated as unset.
    setenv("TMPDIR", tmp_->path().c_str(), 1);
    SessionApiTest::SetUpTestSuite();
    if (oldTmp_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", oldTmp_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The agent is stopped before its temporary directory is removed.
    SessionApiTest::TearDownTestSuite();
    delete tmp_;
  }
  // Downloads the export of a session into a file; returns the answer.
  static test::HttpReply download(const std::string& sid, const std::string& file) {
    test::HttpReply r = api("GET", "/sessions/" + sid + "/export");
    // The body is written in binary mode, even for a failed answer, so the file holds exactly the
    // bytes received.
    std::ofstream(file, std::ios::binary) << r.body;
    return r;
  }
  static std::string keyFile() { return agent_->Svc().Join("data/export.key"); }

  inline static test::TempDir* tmp_ = nullptr;
  inline static std::string oldTmp_;
};

TEST_F(SessionExportTest, ArchiveHoldsSessionPlansAndEveryResultInNameOrder) {
  const std::string sid = createSession("Warehouse");
  // The report is set but must not appear in the archive: the session keys checked below have no
  // "report".
  ok("PATCH", "/sessions/" + sid + "/report", R"({"report": "not exported"})");
  const std::string planA = addPlan(sid, "Ground", "R1JPVU5E");
  const std::string planB = addPlan(sid, "Roof", "Uk9PRg==");
  const std::string walk = addSequence(sid, "walk");
  addSequence(sid, "empty");
  const std::string loc = addLocation(sid, planA, walk, 10, 20);

  // 250 results, one of them suppressed, written as the network test tracker writes them.
  std::string statements = "BEGIN;";
  std::vector<std::string> testIds;
  // Creates 250 results with ids t1000 to t1249. Their start times rise 1 ms apart, and only t1007
  // is suppressed. The positional INSERTs rely on the table's column order.
  for (int i = 0; i < 250; i++) {
    const std::string id = "t" + std::to_string(1000 + i);
    testIds.push_back(id);
    statements += "INSERT INTO session_tests VALUES (" + quote(id) + ", 5, " + quote(sid) + ", " +
                  std::to_string(1700000000000 + i) + ", " + quote(walk) +
                  R"(, '{"iface":"wlan0","parameters":{"l3":true}}', 'n', )" +
                  (i == 7 ? "1" : "0") + ");";
    statements += "INSERT INTO test_locations VALUES (" + quote(id + "-l") + ", 5, " + quote(loc) +
                  ", 6, " + quote(id) + ");";
  }
  // One transaction, so the 500 inserts are written together.
  sql(statements + "COMMIT;");

  test::TempDir work;
  const std::string out = work.Join("export.bin");
  test::HttpReply r = download(sid, out);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");

  // The key was made on first use: 32 bytes only the agent's user can read.
  struct stat st {};
  ASSERT_EQ(stat(keyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  // 0600 means only the owner can read and write the key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nonce, then the ciphertext of a gzip stream, then the tag.
  const std::string tgz = work.Join("export.tgz");
  auto dec = test::Run({exportTool(), "-key", keyFile(), "decrypt", out, tgz});
  ASSERT_EQ(dec.exitCode, 0) << dec.err;
  const std::string plain = test::ReadFile(tgz);
  // The size is a 12-byte nonce plus the ciphertext plus a 16-byte tag. The ciphertext is as long
  // as the plaintext, so 5000 gzip bytes give 5028.
  EXPECT_EQ(r.body.size(), 12 + plain.size() + 16);
  ASSERT_GE(plain.size(), 2u);
  // 0x1f 0x8b are the gzip magic bytes.
  EXPECT_EQ(static_cast<unsigned char>(plain[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(plain[1]), 0x8b);

  auto list = test::Run({exportTool(), "-key", keyFile(), "list", out});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  std::vector<std::string> names;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);)
    names.push_back(line.substr(line.find('\t') + 1));
  std::vector<std::string> want = {sid + ".session", planA + ".plan", planB + ".plan"};
  for (const auto& id : testIds)
    want.push_back(walk + "." + id + ".seq");
  std::sort(want.begin(), want.end());
  // Expected: the session, two plans, and one file per result of the "walk" sequence, including
  // the suppressed one. The "empty" sequence contributes no file.
  EXPECT_EQ(names, want) << "one file each, no directories, in name order";

  const std::string unpacked = work.Join("unpacked");
  auto unpack = test::Run({exportTool(), "-key", keyFile(), "unpack", out, unpacked});
  ASSERT_EQ(unpack.exitCode, 0) << unpack.err;
  json session = json::parse(test::ReadFile(unpacked + "/" + sid + ".session"));
  EXPECT_EQ(keysOf(session), (std::vector<std::string>{"id", "updated", "name", "notes", "activeAt",
                                                       "plans", "sequences", "locations"}));
  // Plans inside the session omit the image. The separate .plan file carries it.
  EXPECT_EQ(keysOf(session["plans"][0]), (std::vector<std::string>{"id", "updated", "name"}));
  EXPECT_EQ(session["sequences"].size(), 2u);
  EXPECT_EQ(session["locations"][0]["id"], loc);
  json plan = json::parse(test::ReadFile(unpacked + "/" + planB + ".plan"));
  EXPECT_EQ(plan["base64"], "Uk9PRg==");
  EXPECT_EQ(keysOf(plan), (std::vector<std::string>{"id", "updated", "name", "base64"}));
  const std::string one = test::ReadFile(unpacked + "/" + walk + ".t1007.seq");
  // An exported result is identical to what the API returns for it.
  EXPECT_EQ(json::parse(one), ok("GET", "/sessions/" + sid + "/result/t1007"));
  EXPECT_EQ(json::parse(one)["suppress"], true);

  // A wrong key is refused, and nothing is left in the agent's temporary directory.
  const std::string wrongKey = work.Write("wrong.key", std::string(32, 'x'));
  // A key of the right length but the wrong bytes must be refused.
  EXPECT_NE(
      test::Run({exportTool(), "-key", wrongKey, "decrypt", out, work.Join("x.tgz")}).exitCode, 0);
  // Polled, because cleanup may finish after the answer is sent. The failure shows how many
  // entries remain.
  EXPECT_TRUE(test::WaitUntil([] { return entriesOf(tmp_->path()).empty(); }))
      << "left behind: " << entriesOf(tmp_->path()).size();
}

TEST_F(SessionExportTest, UnknownSessionAnswers404AndLeavesNothing) {
  test::HttpReply r = api("GET", "/sessions/" + std::string(kUnknownId) + "/export");
  EXPECT_EQ(r.status, 404);
  // Checked at once: a 404 export creates no temporary file at all.
  EXPECT_EQ(entriesOf(tmp_->path()), std::vector<std::string>{});
}

TEST(SessionExportKeyTest, KeyOfAnotherLengthFailsTheExport) {
  test::TempDir keys;
  // A key of 31 bytes, which the export must reject instead of padding or cutting.
  const std::string shortKey = keys.Write("short.key", std::string(31, 'k'));
  test::RunningAgent a("prb", R"("export": {"KeyFile": ")" + shortKey + R"("})");
  ASSERT_TRUE(a.Started()) << a.Output();
  std::string sid = json::parse(a.Api("POST", "/api/sessions", R"({"name": "s"})").body)["id"];
  test::HttpReply r = a.Api("GET", "/api/sessions/" + sid + "/export");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"val":"unable to finalize export file"})");
  // The log is polled, because the message may be written after the answer arrives.
  EXPECT_TRUE(test::WaitUntil(
      [&] { return a.Output().find("encryption key error") != std::string::npos; }));
  EXPECT_EQ(a.Output().find(std::string(31, 'k')), std::string::npos) << "the key is never logged";
}

} // namespace
} // namespace agent
