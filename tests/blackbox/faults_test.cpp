// Faults from outside the agent: kill -9 while a network test stores results and while an
// export runs (then a restart on the same directories), a full disk under an export and under a
// database write, scripts that never end, and a WebSocket client that stops reading.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <cerrno>
#include <set>
#include <thread>

#include "analysis_fixture.hpp"

namespace agent::cmdtest {
namespace {

namespace fs = std::filesystem;

// An agent in mode prb on directories that outlive its process, so that it can be killed and
// started again on them. It runs with its own temporary directory; launcher, when given, is put
// in front of the agent's command line (a namespace with small file systems).
class FaultAgent {
public:
  explicit FaultAgent(const std::string& settingsJson = "") : port_(test::FreePort()) {
    app_.Write("dist/index.html", "<html>index</html>");
    svc_.Write(".mode", "prb\n");
    std::string settings = R"({"web": {"secure": false, "port": )" + std::to_string(port_) + "}";
    if (!settingsJson.empty()) settings += ", " + settingsJson;
    if (settingsJson.find("\"wifiLink\"") == std::string::npos)
      settings += R"(, "wifiLink": {"Mode": "direct", "RefreshFreqSec": 3600})";
    app_.Write("agent.json", settings + "}");
  }
  ~FaultAgent() { Stop(); }

  test::TempDir& App() { return app_; }
  test::TempDir& Svc() { return svc_; }
  test::TempDir& Tmp() { return tmp_; }
  pid_t Pid() const { return proc_ ? proc_->pid() : -1; }
  int Port() const { return port_; }
  std::string Output() const { return proc_ ? proc_->Out() + proc_->Err() : ""; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Starts the agent and waits until it answers; false when it ended instead.
  bool Start(const std::vector<std::string>& launcher = {},
             const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = launcher;
    for (const std::string& a :
         {std::string(AGENT_BINARY), std::string("-appdir"), app_.path(), std::string("-svcdir"),
          svc_.path(), std::string("-log"), std::string("debug")})
      args.push_back(a);
    std::vector<std::string> fullEnv = env;
    fullEnv.push_back("TMPDIR=" + tmp_.path());
    proc_ = std::make_unique<test::Process>(args, fullEnv);
    token_.clear();
    return test::WaitUntil(
               [&] {
                 test::HttpClient c;
                 return c.Get(Url("/")).status == 200 || !proc_->Running();
               },
               60000ms) &&
           proc_->Running();
  }
  // Ends the agent at once, as a crash or a power cut would.
  void Kill() {
    proc_->Signal(SIGKILL);
    proc_->Wait();
  }
  // SIGTERM; true when the agent exited 0.
  bool Stop() {
    if (!proc_ || !proc_->Running()) return proc_ && proc_->Result().exitCode == 0;
    proc_->Signal(SIGTERM);
    return proc_->Wait() && proc_->Result().exitCode == 0;
  }

  const std::string& Token() {
    if (token_.empty()) {
      test::HttpReply r = http_.Request("POST", Url("/api/user/login"),
                                        R"({"username": "admin", "password": "admin"})",
                                        {"Content-Type: application/json"});
      if (r.status == 200) token_ = json::parse(r.body)["token"].get<std::string>();
    }
    return token_;
  }
  test::HttpReply Api(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    std::vector<std::string> headers = {"Authorization: Bearer " + Token()};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return http_.Request(method, Url("/api" + path), body, headers);
  }
  // The identifier of a new row made by a POST that must succeed.
  std::string Create(const std::string& path, const json& body) {
    test::HttpReply r = Api("POST", path, body.dump());
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.status == 200 ? json::parse(r.body)["id"].get<std::string>() : "";
  }

private:
  test::TempDir app_, svc_, tmp_;
  int port_;
  std::unique_ptr<test::Process> proc_;
  test::HttpClient http_;
  std::string token_;
};

// Runs SQL on a database file with the sqlite3 shell, in the mount namespace of the process
// inside when given; what it printed, without the last line end.
std::string Sql(const std::string& db, const std::string& statements, pid_t inside = -1) {
  std::vector<std::string> args = {"sqlite3", "-cmd", ".timeout 5000", db, statements};
  if (inside > 0)
    args.insert(args.begin(), {"nsenter", "-t", std::to_string(inside), "-U", "-m", "--"});
  auto r = test::Run(args);
  EXPECT_EQ(r.exitCode, 0) << db << ": " << r.err;
  return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
}

// Every database of the data directory passes SQLite's own check.
void ExpectDatabasesWhole(const std::string& dbDir) {
  int checked = 0;
  for (const auto& e : fs::directory_iterator(dbDir)) {
    if (e.path().extension() != ".db") continue;
    EXPECT_EQ(Sql(e.path(), "PRAGMA integrity_check;"), "ok") << e.path();
    checked++;
  }
  EXPECT_GE(checked, 2) << dbDir;
}

// The entries of a directory, sorted.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A process still runs: its entry exists, it is not a zombie and it is the same program.
bool Alive(const std::string& descendant) {
  const std::string pid = descendant.substr(0, descendant.find(':'));
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  if (close == std::string::npos || line.substr(close + 2, 1) == "Z") return false;
  std::ifstream cmdline("/proc/" + pid + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(cmdline)), {});
  for (auto& c : text)
    if (c == '\0') c = ' ';
  return descendant.substr(descendant.find(": ") + 2) == text;
}
std::vector<std::string> Survivors(const std::vector<std::string>& procs) {
  std::vector<std::string> out;
  for (const auto& p : procs)
    if (Alive(p)) out.push_back(p);
  return out;
}
bool AnyMatches(const std::vector<std::string>& procs, const std::string& text) {
  return std::any_of(procs.begin(), procs.end(),
                     [&](const std::string& p) { return p.find(text) != std::string::npos; });
}

// ---------------------------------------------------------------------------------------------
// kill -9 and a restart on the same directories.

// A Wi-Fi link script that starts a long child and waits for it: always running when the
// agent is killed.
const char kHangingLinkScript[] = "#!/bin/sh\nsleep 600 &\nwait\n";

TEST(AgentKilledTest, DuringNetworkTestLeavesWholeResultsAndNoProcesses) {
  Iperf3Server server;
  ASSERT_TRUE(server.Ready());
  FaultAgent agent(R"("analysis": {"l4": {"intervalBufferMs": 100}},
      "wifiLink": {"Mode": "direct", "RefreshFreqSec": 1, "Interface": "wlan9",
                   "LinkScript": "link-hang.sh", "TimeoutSec": 60})");
  agent.App().Write("scripts/link-hang.sh", kHangingLinkScript, 0755);
  ASSERT_TRUE(agent.Start()) << agent.Output();

  const std::string ep = agent.Create(
      "/endpoints", {{"name", "ep"}, {"address", "127.0.0.1"}, {"port", server.Port()}});
  const std::string params = agent.Create(
      "/params", {{"name", "p"}, {"l4Tcp", true}, {"l4TcpSec", 1}, {"l3", true}, {"l3Sec", 1}});
  const std::string session = agent.Create("/sessions", {{"name", "survey"}});
  const std::string seq = agent.Create("/sessions/" + session + "/seq", {{"name", "walk"}});
  const std::string level = agent.Create("/plans", {{"name", "floor"}, {"base64", "QUJDRA=="}});
  const std::string plan = agent.Create("/sessions/" + session + "/plan", {{"planId", level}});
  const std::string loc = agent.Create("/sessions/" + session + "/loc",
                                       {{"x", 1}, {"y", 2}, {"planId", plan}, {"sequenceId", seq}});
  ASSERT_FALSE(loc.empty());

  MsgSocket ws(agent.Port(), agent.Token());
  ASSERT_TRUE(ws.Open());
  const json request = {{"limit", {{"limitType", "count"}, {"limitValue", 20}}},
                        {"config",
                         {{"endpointId", ep},
                          {"sessionId", session},
                          {"sequenceId", seq},
                          {"locationId", loc},
                          {"parameterId", params},
                          {"moving", false}}}};
  test::HttpReply started = agent.Api("POST", "/cmd/nettest", request.dump());
  ASSERT_EQ(started.status, 200) << started.body;

  // The first stored result has been announced; then the agent dies while a measurement runs.
  bool testd = false;
  for (auto deadline = Clock::now() + 90s; !testd;) {
    auto m = ws.Next(deadline);
    ASSERT_TRUE(m) << "no testd: " << agent.Output();
    testd = (*m)["msgType"] == "testd";
  }
  std::vector<std::string> procs;
  ASSERT_TRUE(test::WaitUntil([&] {
    procs = Descendants(agent.Pid());
    return (AnyMatches(procs, ": ping ") || AnyMatches(procs, ": iperf3 ")) &&
           AnyMatches(procs, "link-hang.sh") && AnyMatches(procs, "sleep 600");
  })) << Joined(procs);
  agent.Kill();

  // No program of the dead agent goes on: measurements, the script and what it started.
  EXPECT_TRUE(test::WaitUntil([&] { return Survivors(procs).empty(); }))
      << "still running:\n"
      << Joined(Survivors(procs));

  ASSERT_TRUE(agent.Start()) << agent.Output();
  const std::string dbDir = agent.Svc().Join("data/db");
  ExpectDatabasesWhole(dbDir);
  const std::string ids =
      Sql(dbDir + "/session.db", "SELECT id FROM session_tests WHERE session_sequence_id = '" +
                                     seq + "' ORDER BY started;");
  std::istringstream idList(ids);
  int stored = 0;
  for (std::string id; std::getline(idList, id); stored++) {
    test::HttpReply r = agent.Api("GET", "/sessions/" + session + "/result/" + id);
    ASSERT_EQ(r.status, 200) << r.body;
    const json test = json::parse(r.body);
    EXPECT_EQ(test["locations"].size(), 1u) << r.body;
    EXPECT_TRUE(test["data"]["result"].is_object()) << r.body;
    EXPECT_TRUE(test["data"]["result"]["l3Result"]["success"]) << r.body;
  }
  EXPECT_GE(stored, 1);
  // The restarted agent has no command of the dead one and works as before.
  test::HttpReply listing = agent.Api("GET", "/cmd");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(json::parse(listing.body), json::array());
  EXPECT_TRUE(agent.Stop()) << agent.Output();
}

// Results with notes of random text (the export writes them as they are), so that packing and
// encrypting them takes a moment; inside names the agent whose mount namespace holds db.
void AddManyResults(const std::string& db, const std::string& session, const std::string& seq,
                    int count, pid_t inside = -1) {
  Sql(db,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(count) +
          ") INSERT INTO session_tests (id, updated, session_id, started, session_sequence_id, "
          "source, note, suppress) SELECT 'r-' || i, 1, '" +
          session + "', i, '" + seq + "', '{\"result\": {}}', hex(randomblob(3000)), 0 FROM n;",
      inside);
}

TEST(AgentKilledTest, DuringExportLeavesNoTemporaryFilesAfterRestart) {
  FaultAgent agent;
  ASSERT_TRUE(agent.Start()) << agent.Output();
  const std::string session = agent.Create("/sessions", {{"name", "big"}});
  const std::string seq = agent.Create("/sessions/" + session + "/seq", {{"name", "s"}});
  AddManyResults(agent.Svc().Join("data/db/session.db"), session, seq, 4000);

  // What other programs and other agents keep in the same temporary directory stays: an
  // unrelated file, and an export directory whose owner still runs (it holds the lock).
  const std::string tmp = agent.Tmp().path();
  agent.Tmp().Write("export-unrelated.tgz", "not ours");
  fs::create_directory(tmp + "/agent-export-running");
  agent.Tmp().Write("agent-export-running/files/x.session", "{}");
  int held = ::open((tmp + "/agent-export-running").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const std::vector<std::string> foreign = Entries(tmp);

  // The export is in flight (its files appear) when the agent dies.
  test::HttpReply reply;
  std::thread download([&] {
    test::HttpClient c;
    reply = c.Request("GET", agent.Url("/api/sessions/" + session + "/export"), "",
                      {"Authorization: Bearer " + agent.Token()});
  });
  const bool inFlight = test::WaitUntil([&] { return Entries(tmp).size() > foreign.size(); });
  agent.Kill();
  download.join();
  ASSERT_TRUE(inFlight) << agent.Output();
  EXPECT_NE(reply.status, 200);
  ASSERT_GT(Entries(tmp).size(), foreign.size()) << "the killed export left nothing to clear";

  ASSERT_TRUE(agent.Start()) << agent.Output();
  EXPECT_TRUE(test::WaitUntil([&] { return Entries(tmp) == foreign; }))
      << "left behind: " << Joined(Entries(tmp));
  ExpectDatabasesWhole(agent.Svc().Join("data/db"));

  // Exports work again and clear up after themselves.
  test::HttpReply again = agent.Api("GET", "/sessions/" + session + "/export");
  EXPECT_EQ(again.status, 200);
  EXPECT_GT(again.body.size(), 4000u * 2000u);
  EXPECT_TRUE(test::WaitUntil([&] { return Entries(tmp) == foreign; }))
      << "left behind: " << Joined(Entries(tmp));
  EXPECT_EQ(test::ReadFile(tmp + "/agent-export-running/files/x.session"), "{}");
  ::close(held);
  EXPECT_TRUE(agent.Stop()) << agent.Output();
}

// ---------------------------------------------------------------------------------------------
// A full disk.

// Fills the file system of dir (as the agent sees it) with one file until no space is left;
// the file's path.
std::string FillUp(pid_t pid, const std::string& dir) {
  const std::string path = "/proc/" + std::to_string(pid) + "/root" + dir + "/filler";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << path << ": " << errno;
  const std::string chunk(64 * 1024, 'x');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  // The last partial page.
  while (::write(fd, "x", 1) > 0) {
  }
  ::close(fd);
  return path;
}

// Starts the agent in a mount namespace of its own with small file systems on its temporary
// directory and its data directory; false (with a skip message) where the machine does not
// allow it.
bool StartOnSmallDisks(FaultAgent& agent, std::string& skip,
                       const std::vector<std::string>& env = {}) {
  test::TempDir probe;
  auto r = test::Run({"unshare", "-Urm", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs \"$1\"", "sh",
                      probe.path()});
  if (r.exitCode != 0) {
    skip = "no mount namespace with tmpfs here (unshare -Urm): " + r.err;
    return false;
  }
  const std::string data = agent.Svc().Join("data");
  fs::create_directories(data);
  return agent.Start({"unshare", "-Urm", "sh", "-c",
                      "mount -t tmpfs -o size=4m tmpfs \"$1\" && "
                      "mount -t tmpfs -o size=16m tmpfs \"$2\" && shift 2 && exec \"$@\"",
                      "sh", agent.Tmp().path(), data},
                     env);
}

TEST(FullDiskTest, ExportFailsWithItsStepErrorLeavesNothingAndWorksOnceSpaceIsFree) {
  FaultAgent agent;
  std::string skip;
  if (!StartOnSmallDisks(agent, skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << agent.Output();
  }
  const std::string session = agent.Create("/sessions", {{"name", "s"}});
  const std::string seq = agent.Create("/sessions/" + session + "/seq", {{"name", "q"}});
  const std::string level = agent.Create("/plans", {{"name", "floor"}, {"base64", "QUJDRA=="}});
  agent.Create("/sessions/" + session + "/plan", {{"planId", level}});
  AddManyResults(agent.Svc().Join("data/db/session.db"), session, seq, 20, agent.Pid());
  const std::string tmp = "/proc/" + std::to_string(agent.Pid()) + "/root" + agent.Tmp().path();
  const std::set<std::string> stepErrors = {"unable to create temporary export directory",
                                            "unable to create temporary export file",
                                            "unable to write session to export file",
                                            "unable to export one or more plans",
                                            "unable to write one or more plans to export file",
                                            "unable to export one or more sequences",
                                            "unable to write sequence results",
                                            "unable to pack export contents",
                                            "unable to finalize export file"};

  // No room at all (the session file fails), room for some result files, and room for the
  // files and the packed archive but not for the encrypted one.
  for (off_t room : {off_t{0}, off_t{128 * 1024}, off_t{256 * 1024}}) {
    SCOPED_TRACE("room " + std::to_string(room));
    const std::string filler = FillUp(agent.Pid(), agent.Tmp().path());
    ASSERT_EQ(::truncate(filler.c_str(), fs::file_size(filler) - room), 0);
    test::HttpReply r = agent.Api("GET", "/sessions/" + session + "/export");
    EXPECT_EQ(r.status, 500) << r.body.substr(0, 200);
    if (r.status == 500) {
      EXPECT_EQ(stepErrors.count(json::parse(r.body)["val"]), 1u) << r.body;
    }
    EXPECT_TRUE(test::WaitUntil([&] { return Entries(tmp) == std::vector<std::string>{"filler"}; }))
        << Joined(Entries(tmp));
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    r = agent.Api("GET", "/sessions/" + session + "/export");
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_TRUE(test::WaitUntil([&] { return Entries(tmp).empty(); })) << Joined(Entries(tmp));
  }
  EXPECT_TRUE(agent.Stop()) << agent.Output();
}

TEST(FullDiskTest, DatabaseWriteFailsWithItsErrorChangesNothingAndWorksOnceSpaceIsFree) {
  FaultAgent agent;
  std::string skip;
  if (!StartOnSmallDisks(agent, skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << agent.Output();
  }
  const std::string kept = agent.Create("/sessions", {{"name", "kept"}, {"notes", "old"}});
  const std::string bigNotes(2 * 1024 * 1024, 'n');
  struct Case {
    std::string method, path;
    json body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"POST", "/sessions", {{"name", "new"}, {"notes", bigNotes}}, "unable to create session"},
      {"PATCH",
       "/sessions/" + kept,
       {{"name", "renamed"}, {"notes", bigNotes}},
       "unable to update session"},
  };
  const std::string dataDir = agent.Svc().Join("data");
  const std::string db = dataDir + "/db/session.db";
  auto sql = [&](const std::string& statements) { return Sql(db, statements, agent.Pid()); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const std::string filler = FillUp(agent.Pid(), dataDir);
    test::HttpReply r = agent.Api(c.method, c.path, c.body.dump());
    EXPECT_EQ(r.status, 500) << r.body.substr(0, 200);
    EXPECT_EQ(r.body, json({{"val", c.error}}).dump());
    // Nothing of the failed write is stored.
    EXPECT_EQ(sql("SELECT name || '|' || notes FROM sessions ORDER BY name;"), "kept|old");
    EXPECT_EQ(sql("PRAGMA integrity_check;"), "ok");
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    r = agent.Api(c.method, c.path, c.body.dump());
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    // The next case starts from the same rows.
    if (c.method == "POST")
      sql("DELETE FROM sessions WHERE id = '" + json::parse(r.body)["id"].get<std::string>() +
          "';");
    else
      sql("UPDATE sessions SET name = 'kept', notes = 'old' WHERE id = '" + kept + "';");
  }
  EXPECT_EQ(sql("PRAGMA integrity_check;"), "ok");
  EXPECT_TRUE(agent.Stop()) << agent.Output();
}

TEST(FullDiskTest, NetworkTestSkipsResultsItCannotStoreAndStoresAgainOnceSpaceIsFree) {
  Iperf3Server server;
  ASSERT_TRUE(server.Ready());
  // Raw sockets are not allowed in the agent's user namespace: ping answers from a capture.
  test::TempDir bin;
  bin.Write("ping",
            "#!/bin/sh\ncat '" + std::string(AGENT_FAKES_DIR) +
                "/measure/iputils-20221126_loopback_c5.txt'\n",
            0755);
  const char* path = std::getenv("PATH");
  FaultAgent agent(R"("analysis": {"l4": {"intervalBufferMs": 100}})");
  std::string skip;
  if (!StartOnSmallDisks(agent, skip, {"PATH=" + bin.path() + ":" + (path ? path : "")})) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << agent.Output();
  }
  const std::string ep = agent.Create(
      "/endpoints", {{"name", "ep"}, {"address", "127.0.0.1"}, {"port", server.Port()}});
  const std::string params = agent.Create(
      "/params", {{"name", "p"}, {"l4Tcp", true}, {"l4TcpSec", 1}, {"l3", true}, {"l3Sec", 1}});
  const std::string session = agent.Create("/sessions", {{"name", "survey"}});
  const std::string seq = agent.Create("/sessions/" + session + "/seq", {{"name", "walk"}});
  const std::string level = agent.Create("/plans", {{"name", "floor"}, {"base64", "QUJDRA=="}});
  const std::string plan = agent.Create("/sessions/" + session + "/plan", {{"planId", level}});
  const std::string loc = agent.Create("/sessions/" + session + "/loc",
                                       {{"x", 1}, {"y", 2}, {"planId", plan}, {"sequenceId", seq}});
  ASSERT_FALSE(loc.empty());

  const std::string dataDir = agent.Svc().Join("data");
  const std::string filler = FillUp(agent.Pid(), dataDir);
  MsgSocket ws(agent.Port(), agent.Token());
  ASSERT_TRUE(ws.Open());
  const int count = 4;
  const json request = {{"limit", {{"limitType", "count"}, {"limitValue", count}}},
                        {"config",
                         {{"endpointId", ep},
                          {"sessionId", session},
                          {"sequenceId", seq},
                          {"locationId", loc},
                          {"parameterId", params},
                          {"moving", false}}}};
  test::HttpReply started = agent.Api("POST", "/cmd/nettest", request.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = json::parse(started.body)["id"];

  // The first result finds no room; it is skipped and the test goes on.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return agent.Output().find("session test add failed") != std::string::npos; }, 90000ms))
      << agent.Output();
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  std::vector<std::string> stored;
  bool completed = false;
  for (auto deadline = Clock::now() + 90s; !completed;) {
    auto m = ws.Next(deadline);
    ASSERT_TRUE(m) << "no end of the network test: " << agent.Output();
    if ((*m)["msgType"] == "testd") stored.push_back((*m)["data"]["testResultId"]);
    completed = IsState(*m, "completed") && (*m)["data"]["id"] == id;
  }
  EXPECT_GE(stored.size(), 1u);
  EXPECT_LT(stored.size(), static_cast<size_t>(count));
  // What is stored is whole, and only what was announced.
  const std::string db = dataDir + "/db/session.db";
  EXPECT_EQ(Sql(db, "PRAGMA integrity_check;", agent.Pid()), "ok");
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM session_tests;", agent.Pid()),
            std::to_string(stored.size()));
  for (const auto& r : stored) {
    test::HttpReply got = agent.Api("GET", "/sessions/" + session + "/result/" + r);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_TRUE(json::parse(got.body)["data"]["result"]["l4TcpResult"]["success"]) << got.body;
  }
  EXPECT_TRUE(agent.Stop()) << agent.Output();
}

// ---------------------------------------------------------------------------------------------
// Scripts that never end.

bool PidAlive(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) != "Z";
}

// The pids a hanging script wrote on its first run: its own and its child's.
std::vector<std::string> FirstRunPids(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  std::istringstream words(line);
  std::vector<std::string> pids;
  for (std::string w; words >> w;)
    pids.push_back(w);
  return pids;
}

TEST(ScriptTimeLimitTest, ScriptPastItsLimitIsKilledWithItsChildrenAndAnswered) {
  FaultAgent agent(R"("system": {"SystemControlScript": "control-hang.sh",
                                 "StateRefreshScript": "state-hang.sh"})");
  // Each run writes its pid and its child's, then waits for the child.
  for (const std::string name : {"control-hang", "state-hang"})
    agent.App().Write("scripts/" + name + ".sh",
                      "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" >> '" +
                          agent.App().Join(name + ".pids") + "'\nwait\n",
                      0755);
  ASSERT_TRUE(agent.Start()) << agent.Output();

  // System control: the request waits out the limit and is answered as a failed command.
  const auto start = Clock::now();
  test::HttpReply r = agent.Api("POST", "/sys/control?cmd=reboot");
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"val":"command failure"})");
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 20s);
  // State refresh: the failure is logged as a time-out and the manager goes on.
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        const std::string out = agent.Output();
        const size_t at = out.find("failed to refresh system state");
        return at != std::string::npos && out.find("timeout", at) != std::string::npos;
      },
      30000ms))
      << agent.Output();

  for (const std::string name : {"control-hang", "state-hang"}) {
    const std::vector<std::string> pids = FirstRunPids(agent.App().Join(name + ".pids"));
    ASSERT_EQ(pids.size(), 2u) << name;
    EXPECT_TRUE(test::WaitUntil([&] { return !PidAlive(pids[0]) && !PidAlive(pids[1]); }))
        << name << ": script " << pids[0] << " or its child " << pids[1] << " still runs";
  }
  EXPECT_EQ(agent.Api("GET", "/sys/info").status, 200);
  // A stop leaves nothing running either: the script of the moment and the agent's helpers.
  std::vector<std::string> procs;
  EXPECT_TRUE(test::WaitUntil([&] {
    procs = Descendants(agent.Pid());
    return AnyMatches(procs, "state-hang.sh") && AnyMatches(procs, "sleep 600");
  })) << Joined(procs);
  EXPECT_TRUE(agent.Stop()) << agent.Output();
  EXPECT_TRUE(test::WaitUntil([&] { return Survivors(procs).empty(); }))
      << "still running:\n"
      << Joined(Survivors(procs));
}

// ---------------------------------------------------------------------------------------------
// A WebSocket client that stops reading.

// A client identifier of its own: a fresh login.
std::pair<std::string, std::string> Login(FaultAgent& agent) {
  test::HttpClient c;
  test::HttpReply r = c.Request("POST", agent.Url("/api/user/login"),
                                R"({"username": "admin", "password": "admin"})",
                                {"Content-Type: application/json"});
  if (r.status != 200) return {};
  const std::string token = json::parse(r.body)["token"];
  const size_t a = token.find('.'), b = token.find('.', a + 1);
  return {token, json::parse(test::Base64UrlDecode(token.substr(a + 1, b - a - 1)))["clientId"]};
}

int64_t RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(SlowClientTest, ClientThatStopsReadingNeitherDelaysOthersNorGrowsMemory) {
  FaultAgent agent(R"("wifiLink": {"Mode": "direct", "RefreshFreqSec": 3600, "Interface": "wlan9"},
                      "system": {"WifiLogScript": "wifi-flood.sh"})");
  // Log lines of 4 KB, in bursts of ten every 10 ms.
  agent.App().Write("scripts/wifi-flood.sh",
                    "#!/bin/sh\npad=$(printf '%04000d' 0)\ni=0\nwhile :; do\n"
                    "  for j in 1 2 3 4 5 6 7 8 9 10; do i=$((i + 1)); "
                    "echo \"Jan 01 host orvl-torka-unit[7]: wlan9: line $i $pad\"; done\n"
                    "  sleep 0.01\ndone\n",
                    0755);
  ASSERT_TRUE(agent.Start()) << agent.Output();
  auto [slowToken, slowId] = Login(agent);
  auto [fastToken, fastId] = Login(agent);
  ASSERT_FALSE(slowId.empty());
  ASSERT_FALSE(fastId.empty());
  MsgSocket slow(agent.Port(), slowToken), fast(agent.Port(), fastToken);
  ASSERT_TRUE(slow.Open() && fast.Open());
  auto registered = [&](const std::string& id) {
    return test::WaitUntil([&] {
      std::istringstream out(agent.Output());
      for (std::string line; std::getline(out, line);)
        if (line.find("new client registered") != std::string::npos &&
            line.find(id) != std::string::npos)
          return true;
      return false;
    });
  };
  ASSERT_TRUE(registered(slowId) && registered(fastId)) << agent.Output();

  const json request = {{"limit", {{"limitType", "count"}, {"limitValue", 0}}},
                        {"config", {{"historyMinutes", 1}}}};
  test::HttpClient http;
  auto start = [&](const std::string& token) {
    return http.Request("POST", agent.Url("/api/cmd/wifilog"), request.dump(),
                        {"Authorization: Bearer " + token, "Content-Type: application/json"});
  };
  test::HttpReply first = start(slowToken);
  ASSERT_EQ(first.status, 200) << first.body;
  test::HttpReply second = start(fastToken);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(json::parse(first.body)["id"], json::parse(second.body)["id"]);

  // The fast client reads on while the slow one's socket and queue fill up.
  auto slowDropping = [&] {
    std::istringstream out(agent.Output());
    for (std::string line; std::getline(out, line);)
      if (line.find("unable to send message due to channel capacity") != std::string::npos &&
          line.find(slowId) != std::string::npos)
        return true;
    return false;
  };
  for (auto deadline = Clock::now() + 60s; !slowDropping();) {
    ASSERT_LT(Clock::now(), deadline) << "the slow client never filled up";
    ASSERT_TRUE(fast.Next(Clock::now() + 5s)) << "fast client starved";
  }
  const int64_t rssBefore = RssKiB(agent.Pid());

  // Now everything the fast client gets is fresh, and it keeps getting it.
  int64_t latest = 0, worstDelay = 0;
  size_t lines = 0;
  for (auto end = Clock::now() + 5s; Clock::now() < end;) {
    auto m = fast.Next(Clock::now() + 3s);
    ASSERT_TRUE(m) << "fast client starved";
    if ((*m)["msgType"] != "wlogd") continue;
    lines++;
    latest = (*m)["ts"].get<int64_t>();
    worstDelay = std::max(worstDelay, NowMs() - latest);
  }
  EXPECT_GE(lines, 50u);
  EXPECT_LT(worstDelay, 2000) << "messages to the fast client lag behind";
  const int64_t rssAfter = RssKiB(agent.Pid());
#ifndef __SANITIZE_ADDRESS__
  // (A sanitized agent keeps freed memory in quarantine, so its size says nothing there.)
  EXPECT_LT(rssAfter - rssBefore, 32 * 1024) << rssBefore << " KiB -> " << rssAfter << " KiB";
  EXPECT_LT(rssAfter, 256 * 1024);
#else
  (void)rssBefore;
  (void)rssAfter;
#endif

  // The stalled client does not hold up the agent's stop either.
  const auto stopAt = Clock::now();
  EXPECT_TRUE(agent.Stop()) << agent.Output().substr(0, 4000);
  EXPECT_LT(Clock::now() - stopAt, 9s);
}

} // namespace
} // namespace agent::cmdtest
