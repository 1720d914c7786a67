// The device scripts and the start helper that the package ships, run with stand-ins for iw,
// journalctl, netplan, df, ip, date, systemctl, sudo, id, dpkg and sleep on PATH
// (tests/fakes/scripts/bin) that print captured outputs and record what they were asked to do.
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using namespace std::chrono_literals;

// Paths are built from the build-time macros AGENT_SOURCE_DIR and AGENT_FAKES_DIR. Each ends in a
// slash, so a name is appended directly, e.g. kScripts + "wifi-link.sh".
const std::string kScripts = std::string(AGENT_SOURCE_DIR) + "/deploy/app/scripts/";
const std::string kDeploy = std::string(AGENT_SOURCE_DIR) + "/deploy/";
// ScriptEnv::Env puts kFakes + "bin" first on PATH, so the scripts find iw, ip, netplan and the
// rest there before any system copy.
const std::string kFakes = std::string(AGENT_FAKES_DIR) + "/scripts/";

// A scratch directory whose fake.log collects what the stand-ins were asked to do.
class ScriptEnv {
public:
  // Each ScriptEnv owns a fresh TempDir, so the log and files of one case never reach another
  // case.
  std::string Path(const std::string& rel) const { return dir_.Join(rel); }
  // Returns "" when no command ran, because fake.log only exists once something wrote to it. Tests
  // compare whole logs, so both the order and the number of recorded calls matter.
  std::string Log() const {
    return fs::exists(Path("fake.log")) ? test::ReadFile(Path("fake.log")) : "";
  }
  const TempDir& Dir() const { return dir_; }
  // The caller's variables come first, then PATH and FAKE_LOG are appended. extra is taken by
  // value, so the caller's vector is left as it was. The new PATH extends the test process's own
  // PATH.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    extra.push_back("PATH=" + kFakes + "bin:" + std::getenv("PATH"));
    extra.push_back("FAKE_LOG=" + Path("fake.log"));
    return extra;
  }
  // The script becomes argv[0], followed by args. Every run gets a 30 s limit and the environment
  // from Env, so FAKE_LOG is always set.
  test::RunResult Run(const std::string& script, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}) const {
    std::vector<std::string> argv = {script};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::Run(argv, 30000ms, Env(env));
  }

private:
  TempDir dir_;
};

// A capture as the shell's command substitution keeps it: without its final line ends.
std::string trimmed(const std::string& path) {
  // Strips every trailing newline, not just one. For example, "a\nb\n\n" becomes "a\nb", and the
  // expected output then adds back exactly one "\n" per printed capture.
  std::string s = test::ReadFile(path);
  while (!s.empty() && s.back() == '\n')
    s.pop_back();
  return s;
}

// Returns bare file names, sorted, so comparisons with fixed vectors do not depend on directory
// order. Hidden names such as ".keep" are included.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each case pairs a link capture with an info capture. The script must print both verbatim, link
// first, and call iw exactly twice in that order. The old-iw and not-connected link captures must
// still exit 0.
TEST(DeployScriptsTest, WifiLinkPrintsLinkThenInfoReport) {
  const std::string iw = kFakes + "iw/";
  struct Case {
    std::string link, info;
  } cases[] = {
      {"checkbox_iw_dev_link_HE-40MHz.txt", "checkbox_iw_dev_info_5GHz-40MHz.txt"},
      {"checkbox_iw_dev_link_MLO_EHT-320MHz_6GHz.txt", "checkbox_iw_dev_info_MLD_6GHz-320MHz.txt"},
      {"checkbox_iw_dev_link_HT-MCS15-20MHz.txt", "constructed_iw_dev_info_2.4GHz-20MHz.txt"},
      {"kerneldocs_iw_link_HT-MCS15-40Mhz_old-iw.txt", "checkbox_iw_dev_info_5GHz-40MHz.txt"},
      {"kerneldocs_iw_link_not-connected.txt", "checkbox_iw_dev_info_5GHz-40MHz.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    ScriptEnv env;
    // FAKE_IW_LINK and FAKE_IW_INFO name the capture files that the iw under kFakes/bin prints for
    // link and for info.
    auto r = env.Run(kScripts + "wifi-link.sh", {"wlan0"},
                     {"FAKE_IW_LINK=" + iw + c.link, "FAKE_IW_INFO=" + iw + c.info});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, trimmed(iw + c.link) + "\n" + trimmed(iw + c.info) + "\n");
    EXPECT_EQ(env.Log(), "iw dev wlan0 link\niw dev wlan0 info\n");
  }

  // An interface that does not exist: non-zero, iw's reason on standard error, nothing else.
  ScriptEnv env;
  auto r = env.Run(kScripts + "wifi-link.sh", {"wlan7"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "wifi-link: iw dev wlan7 link: command failed: No such device (-19)\n");
  // The log holds only the link call, so when link fails the script stops before asking for info.
  EXPECT_EQ(env.Log(), "iw dev wlan7 link\n");
}

TEST(DeployScriptsTest, WifiScanPrintsAccessPointsAsJson) {
  struct Case {
    std::string capture, want;
  } cases[] = {
      // iw 6: decimal frequencies, 5/6/2.4 GHz, a UTF-8 name and an escaped backslash, two
      // hidden networks (empty name, name of NUL bytes), blanks at both ends, invalid bytes.
      {"constructed_iw_dev_scan_iw6.txt",
       R"([{"mac":"7a:45:58:1b:1f:3e","rssi":-52,"channel":149,"freq":5745,"ssid":"wifi7-ap"},)"
       R"({"mac":"f2:a7:31:16:77:a3","rssi":-68,"channel":85,"freq":6375,"ssid":"Café \\ 6G"},)"
       R"({"mac":"04:d9:f5:2e:a6:20","rssi":-39,"channel":3,"freq":2422,"ssid":""},)"
       R"({"mac":"04:d9:f5:2e:a6:21","rssi":-41,"channel":3,"freq":2422,"ssid":""},)"
       R"({"mac":"54:83:3a:72:fd:08","rssi":-80,"channel":1,"freq":5955,"ssid":" lobby \"guest\" "},)"
       R"({"mac":"54:83:3a:72:fd:09","rssi":-88,"channel":14,"freq":2484,)"
       R"("ssid":"bad\ufffd\ufffdbyte\u0009tab"}])"
       "\n"},
      // Old iw: "BSS <mac> (on wlan0)" and whole-number frequencies.
      {"constructed_iw_dev_scan_old-iw.txt",
       R"([{"mac":"00:14:6c:7e:40:80","rssi":-53,"channel":1,"freq":2412,"ssid":"attwifi"},)"
       R"({"mac":"00:1b:2f:5a:9c:0e","rssi":-71,"channel":13,"freq":2472,"ssid":"old-net"},)"
       R"({"mac":"00:1b:2f:5a:9c:0f","rssi":-64,"channel":36,"freq":5180,"ssid":"lab-5g"}])"
       "\n"},
      {"", "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture);
    ScriptEnv env;
    auto r =
        env.Run(kScripts + "wifi-scan.sh", {"wlan0"},
                {"FAKE_IW_SCAN=" + (c.capture.empty() ? "/dev/null" : kFakes + "iw/" + c.capture)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(env.Log(), "iw dev wlan0 scan\n");
  }

  // A driver that stays busy: three tries, then exit 1 with iw's message.
  ScriptEnv env;
  // FAKE_IW_SCAN_FAIL makes every scan fail. Three identical log lines pin the retry count. Only
  // iw's own message reaches standard error, with no script prefix.
  auto r = env.Run(kScripts + "wifi-scan.sh", {"wlan0"}, {"FAKE_IW_SCAN_FAIL=1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "command failed: Device or resource busy (-16)\n");
  EXPECT_EQ(env.Log(), "iw dev wlan0 scan\niw dev wlan0 scan\niw dev wlan0 scan\n");
  // Without any FAKE variable, scanning wlan7 must also end in exit 1.
  EXPECT_EQ(env.Run(kScripts + "wifi-scan.sh", {"wlan7"}).exitCode, 1);
}

// The minutes argument is validated. 5 and 10 pass through as --since. 25 is reduced to 10. 0, a
// negative number and text containing shell characters all fall back to --lines=0, so no earlier
// lines are shown and nothing in the argument is run.
TEST(DeployScriptsTest, WifiLogFollowsTheSupplicantUntilInterrupted) {
  const std::string follow = "journalctl --follow --no-pager --output=short "
                             "--identifier=orvl-torka-unit ";
  struct Case {
    std::string minutes, args;
  } cases[] = {
      {"5", "--since -5min"}, {"10", "--since -10min"}, {"25", "--since -10min"},
      {"0", "--lines=0"},     {"-3", "--lines=0"},      {"x;reboot", "--lines=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    ScriptEnv env;
    const std::string journal = env.Dir().Write(
        "journal.txt", "Sep 26 04:39:25 device orvl-torka-unit[812]: wlan0: CTRL-EVENT-CONNECTED"
                       " - Connection to 7a:45:58:1b:1f:3e completed [id=0 id_str=]\n");
    // test::Process runs the script in the background because it follows the journal and never
    // ends on its own. FAKE_JOURNAL names the file whose lines are expected on standard output.
    test::Process p({kScripts + "wifi-log.sh", c.minutes}, env.Env({"FAKE_JOURNAL=" + journal}));
    // Waiting for "following" in the log orders the check: only after that is the whole journal
    // file expected on p.Out().
    ASSERT_TRUE(test::WaitUntil([&] { return env.Log().find("following") != std::string::npos; }));
    EXPECT_EQ(p.Out(), test::ReadFile(journal));
    // The agent stops the script with SIGINT to its process: the reader ends cleanly.
    p.Signal(SIGINT);
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.Result().exitCode, 0);
    EXPECT_EQ(p.Err(), "");
    // The log pins the exact journalctl arguments (follow plus the case's args). It also shows
    // journalctl itself ended after the signal, not only the shell.
    EXPECT_EQ(env.Log(), follow + c.args + "\njournalctl following\njournalctl stopped\n");
  }
}

TEST(DeployScriptsTest, StateRefreshPrintsOneSystemStateObject) {
  ScriptEnv env;
  // The root tree is copied so the script reads its state files under STATE_ROOT. FAKE_DF,
  // FAKE_STAT_AFTER and FAKE_NOW fix the df output, a second sample and the clock, which makes the
  // whole object predictable.
  fs::copy(kFakes + "root", env.Path("root"), fs::copy_options::recursive);
  auto r = env.Run(kScripts + "state-refresh.sh", {},
                   {"STATE_ROOT=" + env.Path("root"), "FAKE_DF=" + kFakes + "df.txt",
                    "FAKE_STAT_AFTER=" + kFakes + "stat.after", "FAKE_NOW=1727325565"});
  EXPECT_EQ(r.exitCode, 0);
  // Nothing on standard error, although df warned: the agent would parse that instead.
  EXPECT_EQ(r.err, "");
  // The expected object keeps a mount point containing a space as one value, escapes quotes in a
  // thermal zone name, keeps a negative temperature, and reports each disk's free share as a whole
  // percentage.
  EXPECT_EQ(
      r.out,
      R"({"system":"Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-arm64 aarch64",)"
      R"("uptimeSec":4242,"currentTime":1727325565,"cpuPct":40.0,"memTotalMB":3793,"memUsedMB":1793,)"
      R"("disks":[{"name":"/dev/mmcblk0p2","mount":"/","totalMB":29340,"usedMB":3121,"FreePct":88},)"
      R"({"name":"/dev/mmcblk0p1","mount":"/boot/firmware","totalMB":510,"usedMB":62,"FreePct":87},)"
      R"({"name":"/dev/sda1","mount":"/media/usb stick","totalMB":238418,"usedMB":95367,"FreePct":59}],)"
      R"("temps":[{"zone":"cpu-thermal","temp":47.2},{"zone":"gpu \"core\"","temp":-5.5}],)"
      R"("iperfVersion":""})"
      "\n");
  // df runs exactly once. -P gives one line per file system and -m gives megabytes. The -x flags
  // keep the listed virtual file system types out of the disk list.
  EXPECT_EQ(env.Log(), "df -P -m -x tmpfs -x devtmpfs -x overlay -x squashfs -x efivarfs\n");

  // On this machine's own /proc and /sys the output is still one valid object.
  auto real = env.Run(kScripts + "state-refresh.sh", {});
  EXPECT_EQ(real.exitCode, 0);
  EXPECT_EQ(real.err, "");
  EXPECT_EQ(real.out.find("{\"system\":\"Debian"), 0u) << real.out;
}

// Each case gives arguments, extra environment, exit code, expected log and standard error. Exit 2
// marks usage errors, and those run nothing. For wpower, every interface is tried even after one
// fails.
TEST(DeployScriptsTest, SystemControlRunsEachCommand) {
  const std::string script = kScripts + "system-control.sh";
  struct Case {
    std::vector<std::string> args, env;
    int exitCode;
    std::string log, err;
  } cases[] = {
      {{"wpower", "wlan0"}, {}, 0, "iw dev wlan0 set power_save off\n", ""},
      {{"wpower", "wlan0", "wlan7"},
       {},
       237,
       "iw dev wlan0 set power_save off\niw dev wlan7 set power_save off\n",
       "command failed: No such device (-19)\n"},
      {{"netinit", "eth0", "wlan0"},
       {},
       0,
       "ip link set dev eth0 up\nip link set dev wlan0 up\n",
       ""},
      {{"netinit", "eth0", "eth9"},
       {"FAKE_IP_FAIL_IFACE=eth9"},
       1,
       "ip link set dev eth0 up\nip link set dev eth9 up\n",
       "Cannot find device \"eth9\"\n"},
      {{"timesync", "2024-09-26T04:39:25Z"},
       {},
       0,
       "date -u -s 2024-09-26T04:39:25Z\nhwclock --systohc --utc\n",
       ""},
      {{"timesync", "2024-09-26 04:39:25"},
       {},
       2,
       "",
       "system-control: invalid time 2024-09-26 04:39:25 (want YYYY-MM-DDThh:mm:ssZ)\n"},
      {{"timesync"}, {}, 2, "", "system-control: timesync needs one time\n"},
      {{"wpower"}, {}, 2, "", "system-control: wpower needs at least one interface\n"},
      {{"shutdown"},
       {},
       2,
       "",
       "system-control: unknown command shutdown; usage: system-control.sh wpower|netinit "
       "<interface>... | reboot | timesync <time>\n"},
      {{}, {}, 2, "", ""},
  };
  for (const auto& c : cases) {
    // The trace joins the command with its expected log, so cases that share a command can still
    // be told apart. The case with no arguments is labelled "(none)".
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + c.log);
    ScriptEnv env;
    auto r = env.Run(script, c.args, c.env);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(env.Log(), c.log);
    // An empty err in the table means the message is not compared, as in the no-argument case. A
    // non-zero exit still requires some message on standard error.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    if (c.exitCode != 0) {
      EXPECT_NE(r.err, "");
    }
  }

  // Reboot: as root at once, as the agent's user through sudo; the device goes down after the
  // script has answered.
  for (const char* uid : {"0", "1000"}) {
    SCOPED_TRACE(uid);
    ScriptEnv env;
    // FAKE_UID sets what id reports. For uid 0 the script runs systemctl reboot itself. For any
    // other uid it re-runs itself through sudo -n, which never prompts for a password.
    auto r = env.Run(script, {"reboot"}, {std::string("FAKE_UID=") + uid});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The reboot happens after the script has answered, so the log may not yet hold systemctl
    // reboot when Run returns. Hence the wait.
    ASSERT_TRUE(
        test::WaitUntil([&] { return env.Log().find("systemctl reboot") != std::string::npos; }));
    EXPECT_EQ(env.Log(), std::string(uid) == "0"
                             ? "systemctl reboot\n"
                             : "sudo -n -- " + script + " reboot\nsystemctl reboot\n");
  }
}

// The agent's work directory and a netplan directory with one foreign file and the agent's
// current file.
struct Netplan {
  // Members initialise in declaration order, so env exists before work and dir take their paths
  // from it.
  ScriptEnv env;
  std::string work = env.Path("work");
  std::string dir = env.Path("netplan");
  // The agent's file carries the suffix later passed as the second argument, torka-rconf. The 01-
  // file does not carry it and must never be copied or replaced.
  Netplan() {
    fs::create_directories(work);
    env.Dir().Write("netplan/01-network-manager-all.yaml", "network: {version: 2}\n", 0600);
    env.Dir().Write("netplan/10-eth0-torka-rconf.yaml", "old eth0\n", 0600);
  }
  // Every script gets the work directory and the suffix torka-rconf. NETPLAN_DIR points it at the
  // scratch netplan directory.
  test::RunResult Run(const std::string& script, std::vector<std::string> env_ = {}) {
    env_.push_back("NETPLAN_DIR=" + dir);
    return env.Run(kScripts + script, {work, "torka-rconf"}, env_);
  }
};

// net-copy takes only files carrying the suffix. The stale wlan0 file in work is removed,
// notes.txt stays, and the copied file keeps mode 0600.
TEST(DeployScriptsTest, NetCopyTakesTheAgentsFilesOnly) {
  Netplan n;
  n.env.Dir().Write("work/20-wlan0-torka-rconf.yaml", "stale\n");
  n.env.Dir().Write("work/notes.txt", "kept\n");
  auto r = n.Run("net-copy.sh");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listDir(n.work), (std::vector<std::string>{"10-eth0-torka-rconf.yaml", "notes.txt"}));
  EXPECT_EQ(test::ReadFile(n.work + "/10-eth0-torka-rconf.yaml"), "old eth0\n");
  struct stat st {};
  ASSERT_EQ(stat((n.work + "/10-eth0-torka-rconf.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Started by the agent's user, it goes through sudo with the same arguments.
  Netplan u;
  EXPECT_EQ(u.Run("net-copy.sh", {"FAKE_UID=1000"}).exitCode, 0);
  // The log shows only the sudo line, yet the file was copied (checked below), so the re-run under
  // sudo did the work and net-copy calls no other logged command.
  EXPECT_EQ(u.env.Log(), "sudo -n -- " + kScripts + "net-copy.sh " + u.work + " torka-rconf\n");
  EXPECT_EQ(listDir(u.work), (std::vector<std::string>{"10-eth0-torka-rconf.yaml"}));

  // A suffix containing a path part is refused with a non-zero exit.
  EXPECT_NE(n.env.Run(kScripts + "net-copy.sh", {n.work, "../x"}).exitCode, 0);
}

// The three cases are success, generate refusing, and apply failing. On failure the previous agent
// file is restored and the failed step runs again on the old set. For example, a failed apply logs
// generate new, apply new, apply old. other.yaml in work is never installed.
TEST(DeployScriptsTest, NetApplyInstallsGeneratesAndAppliesOrRestores) {
  const std::vector<std::string> before = {"01-network-manager-all.yaml",
                                           "10-eth0-torka-rconf.yaml"};
  const std::vector<std::string> after = {"01-network-manager-all.yaml",
                                          "20-wlan0-torka-rconf.yaml"};
  // netplan's log lines list the directory's file names in brackets, which shows which set each
  // call saw.
  const std::string newFiles = "[01-network-manager-all.yaml 20-wlan0-torka-rconf.yaml]";
  const std::string oldFiles = "[01-network-manager-all.yaml 10-eth0-torka-rconf.yaml]";
  struct Case {
    std::string fail;
    int exitCode;
    std::vector<std::string> files;
    std::string log, err;
  } cases[] = {
      {"", 0, after, "netplan generate " + newFiles + "\nnetplan apply " + newFiles + "\n", ""},
      {"generate", 1, before,
       "netplan generate " + newFiles + "\nnetplan generate " + oldFiles + "\n",
       "net-apply: netplan refused the configuration, the previous one is restored: "
       "/etc/netplan/30-eth0-torka-rconf.yaml:9:7: Error in network definition: invalid boolean "
       "value\n"},
      {"apply", 1, before,
       "netplan generate " + newFiles + "\nnetplan apply " + newFiles + "\nnetplan apply " +
           oldFiles + "\n",
       "net-apply: netplan apply failed, the previous configuration is restored: "
       "/etc/netplan/30-eth0-torka-rconf.yaml:9:7: Error in network definition: invalid boolean "
       "value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    Netplan n;
    n.env.Dir().Write("work/20-wlan0-torka-rconf.yaml", "new wlan0\n");
    n.env.Dir().Write("work/other.yaml", "not the agent's\n");
    auto r = n.Run("net-apply.sh", {"FAKE_NETPLAN_FAIL=" + c.fail});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(listDir(n.dir), c.files);
    EXPECT_EQ(n.env.Log(), c.log);
    // c.files[1] is the agent's file in every outcome, since the 01- file sorts first. It must
    // hold the new content on success and the old content on failure, with mode 0600 either way.
    const std::string kept = n.dir + "/" + c.files[1];
    EXPECT_EQ(test::ReadFile(kept), c.exitCode == 0 ? "new wlan0\n" : "old eth0\n");
    struct stat st {};
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // Started by the agent's user, it goes through sudo with the same arguments.
  Netplan u;
  // With an empty work directory, the agent's old file is removed and netplan runs on the foreign
  // file alone.
  EXPECT_EQ(u.Run("net-apply.sh", {"FAKE_UID=1000"}).exitCode, 0);
  EXPECT_EQ(u.env.Log(), "sudo -n -- " + kScripts + "net-apply.sh " + u.work +
                             " torka-rconf\nnetplan generate [01-network-manager-all.yaml]\n"
                             "netplan apply [01-network-manager-all.yaml]\n");
}

// Signing keys, packages and update files for the software update.
class UpdateFixture : public ::testing::Test {
protected:
  // Two P-256 key pairs are made. "good" both signs accepted updates and verifies them. "other"
  // makes correctly formed signatures that must still be refused. Writing svc/.keep creates the
  // service directory.
  void SetUp() override {
    for (const char* k : {"good", "other"}) {
      const std::string priv = env_.Path(std::string(k) + ".private.pem");
      ASSERT_EQ(test::Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                           "ec_paramgen_curve:P-256", "-out", priv})
                    .exitCode,
                0);
      ASSERT_EQ(test::Run({"openssl", "pkey", "-in", priv, "-pubout", "-out",
                           env_.Path(std::string(k) + ".pem")})
                    .exitCode,
                0);
    }
    env_.Dir().Write("svc/.keep", "");
  }
  // A Debian package with the given name and version for this machine.
  std::string deb(const std::string& name, const std::string& version) {
    const std::string root = env_.Path("pkg-" + name + version);
    // dpkg --print-architecture ends with a newline, which substr drops before the value goes into
    // the control file.
    const std::string arch = test::Run({"dpkg", "--print-architecture"}).out;
    env_.Dir().Write("pkg-" + name + version + "/DEBIAN/control",
                     "Package: " + name + "\nVersion: " + version +
                         "\nArchitecture: " + arch.substr(0, arch.size() - 1) +
                         "\nMaintainer: t <t@localhost>\nDescription: test\n");
    // The package holds a single executable file. It is built with root ownership, so it does not
    // depend on the test user.
    env_.Dir().Write("pkg-" + name + version + "/usr/lib/torka-agent/agent", "#!/bin/sh\n", 0755);
    const std::string out = root + ".deb";
    EXPECT_EQ(test::Run({"dpkg-deb", "--root-owner-group", "--build", root, out}).exitCode, 0);
    return out;
  }
  // An update file made by the shipped tool.
  std::string update(const std::string& debFile, const std::string& key = "good") {
    // n_ numbers the outputs so each update call in one fixture writes a distinct file.
    const std::string out = env_.Path("update-" + std::to_string(n_++) + ".tar");
    auto r = test::Run(
        {kDeploy + "tools/make-update.sh", debFile, env_.Path(key + ".private.pem"), out});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return out;
  }
  // key selects the public key the script verifies against. "missing" names a key file that is
  // never created.
  test::RunResult accept(const std::string& file, const std::string& key = "good") {
    return env_.Run(kScripts + "software-update.sh", {file, env_.Path("svc")},
                    {"TORKA_UPDATE_KEY=" + env_.Path(key + ".pem")});
  }
  test::RunResult install() {
    return env_.Run(kDeploy + "systemd/torka-agent-update", {env_.Path("svc")},
                    {"TORKA_UPDATE_KEY=" + env_.Path("good.pem")});
  }
  // Empty when svc/update does not exist, so a refusal that never created the stage compares equal
  // to an empty list.
  std::vector<std::string> staged() {
    return fs::exists(env_.Path("svc/update")) ? listDir(env_.Path("svc/update"))
                                               : std::vector<std::string>{};
  }

  ScriptEnv env_;
  int n_ = 0;
};

// The refused inputs are a wrong signature, no signature, a non-tar file, a correctly signed
// package with another name, and a missing verification key. Each must exit 1 with its reason and
// leave nothing staged.
TEST_F(UpdateFixture, OnlySignedPackagesOfTheAgentAreStagedAndInstalled) {
  const std::vector<std::string> both = {"torka-agent.deb", "torka-agent.deb.sig"};
  const std::string good = update(deb("torka-agent", "1.2.3"));
  // An archive holding the package alone.
  const std::string unsignedTar = env_.Path("unsigned.tar");
  fs::copy_file(deb("torka-agent", "1.2.4"), env_.Path("torka-agent.deb"));
  // -C makes the archive hold only the bare name torka-agent.deb, with no .sig beside it.
  ASSERT_EQ(test::Run({"tar", "-cf", unsignedTar, "-C", env_.Path(""), "torka-agent.deb"}).exitCode,
            0);
  struct Case {
    std::string name, file, key, err;
  } refused[] = {
      {"signed by another key", update(deb("torka-agent", "1.2.5"), "other"), "good",
       "the signature does not verify"},
      {"unsigned", unsignedTar, "good",
       "must hold exactly torka-agent.deb and torka-agent.deb.sig"},
      {"not an archive", env_.Dir().Write("junk.bin", "MZ not a tar archive at all\n"), "good",
       "not a tar archive"},
      {"another package", update(deb("openssh-server", "9.9")), "good",
       "the package is openssh-server"},
      {"no deployment key", good, "missing", "no update key"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = accept(c.file, c.key);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Checked after each refusal, so a refused file never leaves a partial stage.
    EXPECT_EQ(staged(), std::vector<std::string>{});
  }

  auto ok = accept(good);
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  // An accepted file stages exactly the package and its signature.
  EXPECT_EQ(staged(), both);
  // A refused file later leaves the accepted stage as it was.
  EXPECT_EQ(accept(unsignedTar).exitCode, 1);
  EXPECT_EQ(staged(), both);
  // Nothing else is left in the service directory.
  EXPECT_EQ(listDir(env_.Path("svc")), (std::vector<std::string>{".keep", "update"}));

  // The start helper checks the signature again, installs, and removes the stage.
  auto r = install();
  EXPECT_EQ(r.exitCode, 0);
  // Exactly one dpkg -i is logged, naming the package and version 1.2.3 from the staged file.
  EXPECT_EQ(env_.Log(), "dpkg -i torka-agent 1.2.3 self-update=1\n");
  EXPECT_EQ(staged(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(env_.Path("svc/update")));

  // Nothing staged: nothing done.
  EXPECT_EQ(install().exitCode, 0);
  // A second run with no stage adds nothing to the log and still exits 0.
  EXPECT_EQ(env_.Log(), "dpkg -i torka-agent 1.2.3 self-update=1\n");
}

// The helper verifies the stage again at start. A package replaced after acceptance fails that
// check and is not installed, the stage is removed anyway, and the exit is 0 so the agent can
// still start.
TEST_F(UpdateFixture, StartHelperRefusesAStageChangedAfterItsCheck) {
  ASSERT_EQ(accept(update(deb("torka-agent", "1.2.3"))).exitCode, 0);
  // The agent's user swaps the package for another after the check.
  fs::copy_file(deb("torka-agent", "6.6.6"), env_.Path("svc/update/torka-agent.deb"),
                fs::copy_options::overwrite_existing);
  auto r = install();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find("signature does not verify"), std::string::npos) << r.err;
  EXPECT_EQ(env_.Log(), "");
  EXPECT_FALSE(fs::exists(env_.Path("svc/update")));

  // A failing dpkg still lets the agent start.
  ASSERT_EQ(accept(update(deb("torka-agent", "1.2.4"))).exitCode, 0);
  // FAKE_DPKG_EXIT=1 makes dpkg fail. The helper reports it on standard error, removes the stage
  // and still exits 0.
  auto failed = env_.Run(kDeploy + "systemd/torka-agent-update", {env_.Path("svc")},
                         {"TORKA_UPDATE_KEY=" + env_.Path("good.pem"), "FAKE_DPKG_EXIT=1"});
  EXPECT_EQ(failed.exitCode, 0);
  EXPECT_NE(failed.err.find("dpkg failed to install torka-agent 1.2.4"), std::string::npos);
  EXPECT_FALSE(fs::exists(env_.Path("svc/update")));
}

} // namespace
} // namespace agent
