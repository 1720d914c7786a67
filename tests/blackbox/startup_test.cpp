// Start-up, exit statuses, logs and signals of the real agent binary.
#include <signal.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace agent {
namespace {

using test::Process;
using test::RunResult;
using test::TempDir;

// Each test gets fresh application and service directories: agent.json with web port 0 and link
// mode "direct", and a .mode file holding "prb".
class StartupTest : public ::testing::Test {
protected:
  void SetUp() override {
    app_.Write("agent.json", R"({"web": {"port": 0}, "wifiLink": {"Mode": "direct"}})");
    svc_.Write(".mode", "prb\n");
  }
  // Command line naming both directories, with any extra flags appended after them.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {AGENT_BINARY, "-appdir", app_.path(), "-svcdir", svc_.path()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  TempDir app_, svc_;
};

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* stdoutStart; // expected beginning of standard output
  const char* stderrPart;  // text standard error must contain
};

class FlagExitTest : public ::testing::TestWithParam<ExitCase> {};

// Runs the binary with only the case's flags. stdoutStart is checked as a prefix and stderrPart as
// a substring, so "" matches any output.
TEST_P(FlagExitTest, StatusAndOutput) {
  const auto& c = GetParam();
  std::vector<std::string> a = {AGENT_BINARY};
  a.insert(a.end(), c.args.begin(), c.args.end());
  RunResult r = test::Run(a);
  EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
  // rfind starting at position 0 can match only at the beginning, which makes this a prefix check.
  EXPECT_EQ(r.out.rfind(c.stdoutStart, 0), 0u) << r.out;
  EXPECT_NE(r.err.find(c.stderrPart), std::string::npos) << r.err;
}

// Missing directories exit 1 with the message on standard output, even with -version. -version
// with both directories exits 0. An unknown flag or bad boolean exits 2 with usage on standard
// error. -h exits 0 and lists the flags on standard error. Case names become test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagExitTest,
    ::testing::Values(ExitCase{"noFlags", {}, 1, "appdir is required\nUsage of ", ""},
                      ExitCase{"versionAlone", {"-version"}, 1, "appdir is required\n", ""},
                      ExitCase{
                          "noSvcdir", {"--appdir=/nonexistent"}, 1, "svcdir is required\n", ""},
                      ExitCase{"version",
                               {"-version", "-appdir", "/nonexistent", "-svcdir", "/nonexistent"},
                               0,
                               "version 1.2.2\n",
                               ""},
                      ExitCase{"unknownFlag",
                               {"-appdir", "/a", "-bogus"},
                               2,
                               "",
                               "flag provided but not defined: -bogus\nUsage of "},
                      ExitCase{"badBool", {"-console=maybe"}, 2, "", "invalid boolean value"},
                      ExitCase{"help", {"-h"}, 0, "", "-svcdir string"}),
    [](const auto& info) { return std::string(info.param.name); });

// The directories do not exist, so exit 0 shows that -version opens neither.
TEST_F(StartupTest, VersionReadsNoFile) {
  RunResult r =
      test::Run({AGENT_BINARY, "-appdir", "/nonexistent", "-svcdir", "/none", "-version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "version 1.2.2\n");
}

// Settings problems go to standard output with exit 1. A missing file prints the open error, and a
// wrongly typed field ("secure" as text) is reported as not valid.
TEST_F(StartupTest, SettingsErrorsGoToStandardOutput) {
  RunResult missing = test::Run(args({"-settings", app_.Join("none.json")}));
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "settings file not found or not readable\nopen " + app_.Join("none.json") +
                             ": no such file or directory\n");
  app_.Write("agent.json", R"({"web": {"secure": "yes"}})");
  RunResult invalid = test::Run(args());
  EXPECT_EQ(invalid.exitCode, 1);
  EXPECT_EQ(invalid.out.rfind("settings from file not valid\n", 0), 0u) << invalid.out;
}

// Each case removes .mode, writes the case content if there is any, and expects the error line
// with the mode file's path on standard error.
TEST_F(StartupTest, ModeFileErrorsAreLogged) {
  struct {
    const char* content; // nullptr: no file
    std::string want;
  } cases[] = {
      {nullptr, "unavailable, open "}, {"PRB\n", "unsupported mode PRB"}, {"", "scanned no data"}};
  // Cases are no file, upper-case "PRB", and an empty file.
  for (const auto& c : cases) {
    std::filesystem::remove(svc_.Join(".mode"));
    if (c.content) svc_.Write(".mode", c.content);
    RunResult r = test::Run(args());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("ERROR\tmode error mode file " + svc_.Join(".mode") + " " + c.want),
              std::string::npos)
        << r.err;
  }
}

// For each signal a new process runs until setup completes and is then signalled; it must exit 0.
TEST_F(StartupTest, SignalStopsInOrderOnce) {
  for (int sig : {SIGTERM, SIGINT}) {
    Process p(args());
    ASSERT_TRUE(p.WaitForOut("state setup complete")) << p.Out() << p.Err();
    p.Signal(sig);
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.Result().exitCode, 0) << p.Err();
    const std::string out = p.Out();
    EXPECT_NE(out.find("INFO\trunning in mode prb\n"), std::string::npos) << out;
    EXPECT_NE(out.find(sig == SIGTERM ? "\"signal\": \"terminated\"" : "\"signal\": \"interrupt\""),
              std::string::npos)
        << out;
    // "ran for" must appear exactly once. A second search from 10 characters past the first must
    // fail, and the line must come before "destroying app state".
    const auto ranFor = out.find("INFO\tran for ");
    ASSERT_NE(ranFor, std::string::npos) << out;
    EXPECT_EQ(out.find("ran for", ranFor + 10), std::string::npos);
    EXPECT_LT(ranFor, out.find("destroying app state"));
  }
}

TEST_F(StartupTest, LogFileAndConsoleTimes) {
  TempDir logs;
  // Two runs into the same log directory, with -console also printing timestamps.
  for (int run = 0; run < 2; run++) {
    Process p(args({"-logdir", logs.Join("log"), "-console"}));
    ASSERT_TRUE(p.WaitForOut("state setup complete"));
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait());
    // Console lines begin with a UTC time with milliseconds, then a tab and the level.
    EXPECT_TRUE(std::regex_search(
        p.Out(), std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\tINFO\tlogger setup\t)")))
        << p.Out();
  }
  const std::string file = test::ReadFile(logs.Join("log/app.log"));
  EXPECT_NE(file.find("\tINFO\trunning in mode prb\n"), std::string::npos) << file;
  // Each run begins a new file: the first run's entries are in the backup only.
  EXPECT_EQ(file.find("logger setup"), file.rfind("logger setup")) << file;
  // Every file other than app.log must be a timestamped backup. Exactly one means the second run
  // moved the first run's file aside.
  int backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(logs.Join("log"))) {
    const std::string name = e.path().filename().string();
    if (name != "app.log") {
      EXPECT_TRUE(
          std::regex_match(name, std::regex(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")))
          << name;
      backups++;
    }
  }
  EXPECT_EQ(backups, 1);
  // Permissions masked to all bits must be owner read and write only.
  EXPECT_EQ(std::filesystem::status(logs.Join("log/app.log")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(StartupTest, InvalidLogLevelWarnsWithoutLineEnd) {
  Process p(args({"-log", "verbose"}));
  ASSERT_TRUE(p.WaitForOut("state setup complete"));
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Wait());
  // The warning has no line end, so the "logger setup" line follows directly on the same line.
  EXPECT_EQ(p.Out().rfind("invalid log level verbose, using infoINFO\tlogger setup\t{\"level\": "
                          "\"info\"}\n",
                          0),
            0u)
      << p.Out();
}

} // namespace
} // namespace agent
