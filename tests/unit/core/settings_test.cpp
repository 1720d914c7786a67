/*
 * Tests how the agent's configuration is assembled. ParseAppFlags turns arguments into AppFlags
 * with an outcome and message; DecodeSettings turns JSON text into a settings value or an error;
 * LoadSettings reads the file named by the flags, or agent.json under the app directory, filters
 * interfaces by the device names it is given, and resolves script and template paths. LoadSettings
 * also records the directories that LoadedAppDirectories returns. Directory resolution, the mode
 * file reader and JoinPath are tested on their own. Table-driven suites use each case name as the
 * test name, so a failure points at its input.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include "core/fs_utils.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

using test::TempDir;

// One row of the flag table; name becomes the test-name suffix, and message is compared exactly,
// empty when there is none.
struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  FlagParse::Outcome outcome;
  std::string message;
};

class FlagParseTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagParseTest, OutcomeAndMessage) {
  const auto& c = GetParam();
  FlagParse p = ParseAppFlags(c.args);
  EXPECT_EQ(p.outcome, c.outcome);
  EXPECT_EQ(p.message, c.message);
}

using O = FlagParse::Outcome;
// The cases show that appdir is checked before svcdir, that "-version" alone does not excuse it,
// that an empty "-appdir=" counts as missing, that one or two dashes and both "=" and separate
// values are accepted, that parsing stops at the first non-flag or "--" so a later "-svcdir" is
// ignored, and that help wins over missing flags.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagParseTest,
    ::testing::Values(
        FlagCase{"none", {}, O::Missing, "appdir is required"},
        FlagCase{"versionAlone", {"-version"}, O::Missing, "appdir is required"},
        FlagCase{"svcdirMissing", {"-appdir", "/a"}, O::Missing, "svcdir is required"},
        FlagCase{"emptyAppdir", {"-appdir=", "-svcdir", "/s"}, O::Missing, "appdir is required"},
        FlagCase{"doubleDashAndEquals", {"--appdir=/a", "--svcdir", "/s"}, O::Ok, ""},
        FlagCase{"unknown",
                 {"-appdir", "/a", "-nope"},
                 O::Invalid,
                 "flag provided but not defined: -nope"},
        FlagCase{"help", {"-h"}, O::Help, ""}, FlagCase{"helpLong", {"--help"}, O::Help, ""},
        FlagCase{"missingValue",
                 {"-svcdir", "/s", "-appdir"},
                 O::Invalid,
                 "flag needs an argument: -appdir"},
        FlagCase{"badBool",
                 {"-console=yes"},
                 O::Invalid,
                 "invalid boolean value \"yes\" for -console: parse error"},
        FlagCase{"badSyntax", {"---appdir", "/a"}, O::Invalid, "bad flag syntax: ---appdir"},
        FlagCase{"stopsAtNonFlag",
                 {"-appdir", "/a", "rest", "-svcdir", "/s"},
                 O::Missing,
                 "svcdir is required"},
        FlagCase{"stopsAtDoubleDash",
                 {"-appdir", "/a", "--", "-svcdir", "/s"},
                 O::Missing,
                 "svcdir is required"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlagParseTest, ValuesAndBools) {
  FlagParse p =
      ParseAppFlags({"-appdir", "-x", "--svcdir=/s", "-console", "-version=false", "-timestamp=1",
                     "-log", "debug", "-logdir", "/l", "-settings", "/f.json"});
  ASSERT_EQ(p.outcome, O::Ok);
  EXPECT_EQ(p.flags.AppDir, "-x"); // a text flag takes the next argument whatever it looks like
  EXPECT_EQ(p.flags.ServiceDir, "/s");
  EXPECT_TRUE(p.flags.Console);
  EXPECT_FALSE(p.flags.Version);
  EXPECT_TRUE(p.flags.TimeStamp);
  EXPECT_EQ(p.flags.LogLevel, "debug");
  EXPECT_EQ(p.flags.LogDir, "/l");
  EXPECT_EQ(p.flags.SettingsFile, "/f.json");
}

TEST(SettingsDecodeTest, KeysIgnoreCaseUnknownIgnoredNullKeepsZero) {
  auto s =
      DecodeSettings(R"({"WEB": {"Secure": true, "PORT": 443}, "wifilink": {"refreshfreqsec": 7,
      "mode": "Direct", "Unknown": [1, 2]}, "analysis": {"l3": {"interval": 0.5, "tos": null}},
      "debugLog": null, "extra": {"x": 1},
      "system": {"network": {"interfaces": [{"interface": "eth0", "isWifi": false}, null]}}})");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_TRUE(s->Web.Secure);
  EXPECT_EQ(s->Web.Port, 443);
  EXPECT_EQ(s->WifiLink.RefreshFreqSec, 7);
  EXPECT_EQ(s->WifiLink.Mode, "Direct");
  EXPECT_FLOAT_EQ(s->Analysis.L3.Interval, 0.5f);
  EXPECT_EQ(s->Analysis.L3.TOS, 0);
  ASSERT_EQ(s->System.Network.Interfaces.size(), 2u);
  EXPECT_EQ(s->System.Network.Interfaces[0].Interface, "eth0");
}

TEST(SettingsDecodeTest, EmptyObjectAndNullGiveZeroValues) {
  // A top-level JSON null decodes like an empty object.
  for (const char* text : {"{}", "null"}) {
    auto s = DecodeSettings(text);
    ASSERT_TRUE(s.ok()) << text;
    EXPECT_EQ(s->Web.Port, 0);
    EXPECT_EQ(s->WifiLink.Mode, "");
    EXPECT_TRUE(s->System.Network.Interfaces.empty());
  }
}

TEST(SettingsDecodeTest, WrongTypesAndMalformedJsonFail) {
  for (const char* text :
       {R"({"web": {"port": "8080"}})", R"({"web": {"secure": 1}})", R"({"web": {"port": 1.5}})",
        R"({"web": []})", R"({"analysis": {"l3": {"interval": 1e39}}})",
        R"({"system": {"Network": {"Interfaces": {}}}})", R"({"web": {"port": 1e3}})", "[]",
        "\"x\"", "{", "{} {}", R"({"web": {"port": 99999999999999999999}})", ""}) {
    auto s = DecodeSettings(text);
    EXPECT_FALSE(s.ok()) << text;
  }
  auto s = DecodeSettings(R"({"web": {"port": "8080"}})");
  // The message names the field path and both the JSON and target types.
  EXPECT_EQ(s.error().Text(), "json: cannot unmarshal string into field web.port of type int");
}

TEST(SettingsDecodeTest, LaterDuplicateKeyWins) {
  // "port" and "Port" refer to the same field, so the later value, 2, is kept.
  auto s = DecodeSettings(R"({"web": {"port": 1, "Port": 2}})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Web.Port, 2);
}

// Each test gets fresh app and service directories; an empty settingsFile makes LoadSettings fall
// back to agent.json in the app directory.
class LoadSettingsTest : public ::testing::Test {
protected:
  AppFlags flags(const std::string& settingsFile = "") {
    AppFlags f;
    f.AppDir = app_.path();
    f.ServiceDir = svc_.path();
    f.SettingsFile = settingsFile;
    return f;
  }
  TempDir app_, svc_;
};

TEST_F(LoadSettingsTest, MissingFileIsJoinedError) {
  auto s = LoadSettings(flags(), {});
  ASSERT_FALSE(s.ok());
  // Load errors join a general line and the underlying error with a newline.
  EXPECT_EQ(s.error().Text(), "settings file not found or not readable\nopen " + app_.path() +
                                  "/agent.json: no such file or directory");
}

TEST_F(LoadSettingsTest, InvalidFileIsJoinedError) {
  app_.Write("agent.json", R"({"web": {"secure": "yes"}})");
  auto s = LoadSettings(flags(), {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "settings from file not valid\njson: cannot unmarshal string into "
                              "field web.secure of type bool");
}

TEST_F(LoadSettingsTest, SettingsFlagOverridesAppdirFile) {
  app_.Write("agent.json", R"({"web": {"port": 1}})");
  std::string other = svc_.Write("other.json", R"({"web": {"port": 2}})");
  auto s = LoadSettings(flags(other), {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Web.Port, 2);
}

TEST_F(LoadSettingsTest, InterfacesFilteredByExactDeviceName) {
  // Matching against the given device names is exact and case-sensitive, so "WLAN0" and "gone" are
  // dropped; of the two "eth0" entries, the later one ("second") is kept.
  app_.Write("agent.json", R"({"system": {"Network": {"Interfaces": [
      {"Interface": "eth0", "Alias": "first"}, {"Interface": "WLAN0"}, {"Interface": "gone"},
      {"Interface": "eth0", "Alias": "second"}, {"Interface": "wlan0", "IsWifi": true}]}}})");
  auto s = LoadSettings(flags(), {"eth0", "wlan0"});
  ASSERT_TRUE(s.ok());
  const auto& list = s->System.Network.Interfaces;
  ASSERT_EQ(list.size(), 2u);
  for (const auto& i : list) {
    if (i.Interface == "eth0")
      EXPECT_EQ(i.Alias, "second");
    else
      EXPECT_TRUE(i.Interface == "wlan0" && i.IsWifi);
  }
}

TEST_F(LoadSettingsTest, ScriptsAndTemplatesResolvedUnderTheirDirectories) {
  app_.Write("agent.json",
             R"({"wifiLink": {"LinkScript": ""}, "wifiScan": {"ScanScript": "/scan.sh"},
      "system": {"StateRefreshScript": "sub/../state.sh", "Network": {"EthTemplate": "eth.tmpl"}}})");
  auto s = LoadSettings(flags(), {});
  ASSERT_TRUE(s.ok());
  const std::string scripts = app_.path() + "/scripts";
  EXPECT_EQ(s->WifiLink.LinkScript, scripts);
  EXPECT_EQ(s->WifiScan.ScanScript, scripts + "/scan.sh");
  EXPECT_EQ(s->System.StateRefreshScript, scripts + "/state.sh");
  EXPECT_EQ(s->System.SystemControlScript, scripts);
  EXPECT_EQ(s->System.Network.EthTemplate, app_.path() + "/templates/eth.tmpl");
  EXPECT_EQ(s->System.Network.WlanOpenTemplate, app_.path() + "/templates");
  // LoadedAppDirectories reports the directories recorded by the latest LoadSettings: data lives
  // under the service directory and web content under the app directory.
  const auto& d = LoadedAppDirectories();
  EXPECT_EQ(d.Service, svc_.path());
  EXPECT_EQ(d.Data, svc_.path() + "/data");
  EXPECT_EQ(d.Web, app_.path() + "/dist");
}

TEST(DirectoriesTest, RelativeFlagsBecomeAbsolute) {
  AppFlags f;
  f.AppDir = "deploy/./app/";
  f.ServiceDir = ".run";
  auto d = ResolveDirectories(f);
  // Relative flags are resolved against the working directory, and "." parts and the trailing
  // slash are removed.
  EXPECT_EQ(d.App, AbsolutePath("") + "/deploy/app");
  EXPECT_EQ(d.Scripts, d.App + "/scripts");
  EXPECT_EQ(d.Service, AbsolutePath(".run"));
  EXPECT_EQ(d.Service.front(), '/');
}

struct ModeCase {
  const char* name;
  std::string content;
  // The mode file name is part of the expected error text.
  std::string want; // the mode, or the error text after "mode file <path> "
};

class ModeFileTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeFileTest, FirstLineDecides) {
  TempDir svc;
  const auto& c = GetParam();
  svc.Write(".mode", c.content);
  auto mode = ReadApplicationMode(svc.path());
  // Only "prb" and "rsp" are valid results; every other row expects an error.
  if (c.want == "prb" || c.want == "rsp") {
    ASSERT_TRUE(mode.ok()) << mode.error().Text();
    EXPECT_EQ(*mode, c.want);
  } else {
    ASSERT_FALSE(mode.ok());
    EXPECT_EQ(mode.error().Text(), "mode file " + svc.path() + "/.mode " + c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeFileTest,
    ::testing::Values(ModeCase{"lf", "prb\n", "prb"}, ModeCase{"crlf", "rsp\r\nignored", "rsp"},
                      ModeCase{"noLineEnd", "prb", "prb"},
                      ModeCase{"trailingSpace", "prb \n", "unsupported mode prb "},
                      ModeCase{"upper", "PRB\n", "unsupported mode PRB"},
                      ModeCase{"emptyLine", "\nprb\n", "unsupported mode "},
                      ModeCase{"empty", "", "scanned no data"},
                      ModeCase{"tooLong", std::string(70000, 'p'), "scan error token too long"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModeFileTest, MissingFileWrapsReadError) {
  TempDir svc;
  // The trailing slash does not double in the reported path; after a failure ApplicationMode falls
  // back to "unknown".
  Error err = InitApplicationMode(svc.path() + "/");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "mode file " + svc.path() + "/.mode unavailable, open " + svc.path() +
                            "/.mode: no such file or directory");
  EXPECT_EQ(ApplicationMode(), "unknown");
}

TEST(PathTest, CleanAndJoin) {
  struct {
    const char* dir;
    const char* elem;
    const char* want;
  } cases[] = {{"/a/b", "", "/a/b"}, {"/a/b", "/c", "/a/b/c"}, {"/a/b/", "c/", "/a/b/c"},
               {"/a", "../x", "/x"}, {"/", "..", "/"},         {"a", "./b//c", "a/b/c"},
               {"", "", ""},         {"..", "a", "../a"}};
  for (const auto& c : cases)
    EXPECT_EQ(JoinPath(c.dir, c.elem), c.want) << c.dir << " + " << c.elem;
}

} // namespace
} // namespace agent
