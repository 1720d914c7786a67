// The network configuration manager with the deployed templates and copy/apply scripts that stand
// in for the system's netplan directory.
#include "system/net_config_manager.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

// Templates come from the source tree, so these tests need AGENT_SOURCE_DIR defined at build time
// and the deploy templates present.
const std::string kTemplates = std::string(AGENT_SOURCE_DIR) + "/deploy/app/templates/";

// A device with a wired and a Wi-Fi interface whose netplan directory is sys/. The copy script
// copies the agent's files from there into the work directory; the apply script installs the
// work directory's files there. Both record their arguments in calls.log.
class NetConfigTest : public ::testing::Test {
protected:
  // Both scripts take the work directory as $1 and the file suffix as $2, and append one line per
  // call to calls.log, which the tests compare verbatim.
  void SetUp() override {
    std::filesystem::create_directories(dir_.Join("sys"));
    const std::string log = dir_.Join("calls.log");
    // Clears the suffix's files from the work directory, then copies the matching files from sys/,
    // so after a copy the work directory mirrors sys/. The [ -e ] test skips the literal pattern
    // left when the glob matches nothing. That test then fails as the loop's last command, so the
    // explicit exit 0 keeps an empty sys/ from counting as a script failure.
    copy_ = dir_.Write("copy.sh",
                       "#!/bin/sh\necho \"copy $*\" >> '" + log + "'\n" +
                           "rm -f \"$1\"/*-\"$2\".yaml\n"
                           "for f in '" +
                           dir_.Join("sys") +
                           "'/*-\"$2\".yaml; do\n"
                           "  [ -e \"$f\" ] && cp \"$f\" \"$1\"/\ndone\nexit 0\n",
                       0755);
    // The reverse of the copy: sys/ is emptied of the suffix's files before the work directory's
    // are installed, so a file deleted from the work directory disappears from sys/ too.
    apply_ = dir_.Write("apply.sh",
                        "#!/bin/sh\necho \"apply $*\" >> '" + log + "'\n" + "rm -f '" +
                            dir_.Join("sys") +
                            "'/*-\"$2\".yaml\n"
                            "for f in \"$1\"/*-\"$2\".yaml; do\n"
                            "  [ -e \"$f\" ] && cp \"$f\" '" +
                            dir_.Join("sys") +
                            "'/\n"
                            "done\nexit 0\n",
                        0755);
    // The manager's work directory is rconf under this data directory, which work() and the
    // expected calls.log text assume.
    state_.AppDirs.Data = dir_.Join("data");
    auto& net = state_.Settings.System.Network;
    net.CopyCurrentConfigScript = copy_;
    net.ApplyConfigScript = apply_;
    net.EthTemplate = kTemplates + "eth.yaml.tmpl";
    net.WlanPskTemplate = kTemplates + "wlan-psk.yaml.tmpl";
    net.WlanOpenTemplate = kTemplates + "wlan-open.yaml.tmpl";
    // From the assertions below: the flag marks Wi-Fi and the third field is the alias. The first
    // number prefixes the file name (10-eth0..., 20-wlan0...). The second orders
    // GetInterfacesBySelectPriority ascending, so wlan0 with 1 comes before eth0 with 2.
    net.Interfaces = {{false, "eth0", "Wired", 10, 2}, {true, "wlan0", "Radio", 20, 1}};
  }

  // On failure this records a non-fatal failure and returns nullptr, so each test asserts the
  // pointer before using it.
  std::shared_ptr<NetConfigurator> manager() {
    auto m = CreateNetConfigManager(state_, DefaultProcessRunner());
    EXPECT_TRUE(m.ok()) << m.error().Text();
    return m.ok() ? *m : nullptr;
  }
  std::string work(const std::string& name) const { return dir_.Join("data/rconf/" + name); }
  std::string sys(const std::string& name) const { return dir_.Join("sys/" + name); }
  std::string calls() const {
    return std::filesystem::exists(dir_.Join("calls.log")) ? test::ReadFile(dir_.Join("calls.log"))
                                                           : "";
  }
  // Field order is name, CIDR, gateway, SSID, key, hidden, as the wlan helper's use of it shows.
  static ConfigurableInterfaceCommon eth(const std::string& cidr, const std::string& gw) {
    return {"eth0", cidr, gw, "", "", false};
  }
  static ConfigurableInterfaceCommon wlan(const std::string& ssid, const std::string& psk,
                                          const std::string& gw = "", bool hidden = false) {
    return {"wlan0", "10.1.0.5/16", gw, ssid, psk, hidden};
  }
  ConfigurableInterface find(const std::vector<ConfigurableInterface>& list,
                             const std::string& name) {
    for (const auto& c : list)
      if (c.Name == name) return c;
    ADD_FAILURE() << "no entry " << name;
    return {};
  }

  test::TempDir dir_;
  AppState state_;
  std::string copy_, apply_;
};

// The Wi-Fi interface is configured with a gateway first. Configuring the wired one with its own
// gateway must take the default route away from wlan0, which then reads back with an empty
// gateway.
TEST_F(NetConfigTest, NewGatewayMovesFromOtherInterface) {
  auto m = manager();
  ASSERT_TRUE(m);
  auto r = m->SetNetworkConfig(wlan("home", "s3cret", "10.1.0.1", true));
  ASSERT_TRUE(r.success) << r.message << r.err.Text();
  r = m->SetNetworkConfig(eth("192.168.1.10/24", "192.168.1.1"));
  ASSERT_TRUE(r.success) << r.message << r.err.Text();

  // Each change copies, writes and applies once; files are named after priority and interface.
  const std::string wd = dir_.Join("data/rconf");
  // Two changes give exactly two copy/apply pairs in that order, each called with the work
  // directory and the same suffix.
  EXPECT_EQ(calls(), "copy " + wd + " torka-rconf\napply " + wd + " torka-rconf\ncopy " + wd +
                         " torka-rconf\napply " + wd + " torka-rconf\n");
  const std::string ethFile = test::ReadFile(sys("10-eth0-torka-rconf.yaml"));
  EXPECT_NE(ethFile.find("    eth0:\n"), std::string::npos) << ethFile;
  EXPECT_NE(ethFile.find("        - 192.168.1.10/24:\n            label: Wired\n"),
            std::string::npos)
      << ethFile;
  EXPECT_NE(ethFile.find("\n      routes:\n        - to: default\n          via: 192.168.1.1\n"),
            std::string::npos)
      << ethFile;
  const std::string wlanFile = test::ReadFile(sys("20-wlan0-torka-rconf.yaml"));
  // The displaced default route stays in the Wi-Fi file as a line commented with #DG# and holding
  // the ^GATEWAY^ placeholder, which GetNetworkConfig reads back as no gateway.
  EXPECT_NE(wlanFile.find("#DG#      via: ^GATEWAY^\n"), std::string::npos) << wlanFile;
  EXPECT_NE(
      wlanFile.find("        \"home\":\n          hidden: true\n          password: \"s3cret\""),
      std::string::npos)
      << wlanFile;
  // The files may hold a Wi-Fi key: the agent's user only.
  struct stat st {};
  // Checked on the manager's own file in the work directory rather than on the one the script
  // installed.
  ASSERT_EQ(::stat(work("20-wlan0-torka-rconf.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Read back in select-priority order once that is built.
  EXPECT_EQ(m->GetInterfacesBySelectPriority(), (std::vector<std::string>{"wlan0", "eth0"}));
  auto list = m->GetNetworkConfig();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "wlan0");
  auto e = find(list, "eth0");
  // Display is built from the Wi-Fi flag and the interface name, while Alias comes from the
  // settings' interface entry rather than from the request.
  EXPECT_EQ(e.Display, "Ethernet (eth0)");
  EXPECT_FALSE(e.IsWifi);
  EXPECT_EQ(e.CIDR, "192.168.1.10/24");
  EXPECT_EQ(e.Gateway, "192.168.1.1");
  EXPECT_EQ(e.Alias, "Wired");
  auto w = find(list, "wlan0");
  EXPECT_EQ(w.Display, "Wifi (wlan0)");
  EXPECT_TRUE(w.IsWifi);
  EXPECT_EQ(w.CIDR, "10.1.0.5/16");
  EXPECT_EQ(w.Gateway, "");
  EXPECT_EQ(w.SSID, "home");
  EXPECT_EQ(w.PSK, "s3cret");
  EXPECT_TRUE(w.SSIDHidden);
}

TEST_F(NetConfigTest, UpdateWithoutGatewayLeavesOthersAlone) {
  auto m = manager();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->SetNetworkConfig(eth("192.168.1.10/24", "192.168.1.1")).success);
  const std::string before = test::ReadFile(sys("10-eth0-torka-rconf.yaml"));
  // An open network; a placeholder inside a value is written as it stands.
  auto r = m->SetNetworkConfig(wlan("cafe ^HIDDEN^ ^APKEY^", ""));
  ASSERT_TRUE(r.success) << r.message << r.err.Text();
  EXPECT_EQ(test::ReadFile(sys("10-eth0-torka-rconf.yaml")), before);
  const std::string wlanFile = test::ReadFile(sys("20-wlan0-torka-rconf.yaml"));
  EXPECT_NE(wlanFile.find("\"cafe ^HIDDEN^ ^APKEY^\":\n          hidden: false\n"),
            std::string::npos)
      << wlanFile;
  // With an empty key no password line is written at all, and the key reads back empty.
  EXPECT_EQ(wlanFile.find("password"), std::string::npos) << wlanFile;
  auto w = find(m->GetNetworkConfig(), "wlan0");
  EXPECT_EQ(w.SSID, "cafe ^HIDDEN^ ^APKEY^");
  EXPECT_EQ(w.PSK, "");
  EXPECT_EQ(w.Gateway, "");
  EXPECT_EQ(find(m->GetNetworkConfig(), "eth0").Gateway, "192.168.1.1");
}

// Each refusal returns success false with no error set, so a caller can tell a rejected request
// from a failed script or template, which the later test reports through err.
TEST_F(NetConfigTest, RefusedUpdatesChangeNothing) {
  struct Case {
    ConfigurableInterfaceCommon update;
    std::string message;
  } cases[] = {
      {eth("", ""), "invalid remote config, missing Interface or CIDR"},
      {{"", "1.2.3.4/24", "", "", "", false}, "Invalid interface id"},
      {eth("1.2.3.4", ""), "unable to parse 1.2.3.4 as CIDR address. invalid CIDR address: "
                           "1.2.3.4 (1.2.3.4)"},
      {eth("1.2.3.4/24", "gw.local"), "invalid default gateway gw.local"},
      {wlan("", "key"), "invalid wifi SSID "},
      {{"wlan9", "1.2.3.4/24", "", "x", "", false}, "Invalid interface id"},
  };
  auto m = manager();
  ASSERT_TRUE(m);
  // The cases run in sequence on one manager. The SSID message ends in a space because the empty
  // SSID is appended to it, and wlan9 fails because it is not among the configured interfaces.
  for (const auto& c : cases) {
    auto r = m->SetNetworkConfig(c.update);
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.message, c.message);
  }
  // Quotation marks, backslashes and control characters cannot be written between quotes.
  for (const auto& bad :
       {wlan("a\"b", "k"), wlan("ok", "k\\n"), wlan("two\nlines", "k"), wlan("ok", "tab\tkey")}) {
    auto r = m->SetNetworkConfig(bad);
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.err);
    EXPECT_NE(r.message.find("invalid wifi SSID or key"), std::string::npos) << r.message;
  }
  // Only apply is checked: no refusal reached it, and sys/ stays empty.
  EXPECT_EQ(calls().find("apply"), std::string::npos) << calls();
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("sys")));
}

// Deletion validates the name and runs the scripts even when there is no file to remove. It clears
// the interface's address while the alias from settings survives.
TEST_F(NetConfigTest, DeleteRemovesFileAndApplies) {
  auto m = manager();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->DeleteNetworkConfig("").message, "Missing interface name");
  auto unknown = m->DeleteNetworkConfig("wlan9");
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.message, "Interface Id not found");
  EXPECT_EQ(calls().find("apply"), std::string::npos);

  // No file yet: still applied.
  auto r = m->DeleteNetworkConfig("eth0");
  EXPECT_TRUE(r.success) << r.err.Text();
  EXPECT_NE(calls().find("apply"), std::string::npos);

  ASSERT_TRUE(m->SetNetworkConfig(eth("192.168.1.10/24", "")).success);
  ASSERT_TRUE(std::filesystem::exists(sys("10-eth0-torka-rconf.yaml")));
  EXPECT_TRUE(m->DeleteNetworkConfig("eth0").success);
  EXPECT_FALSE(std::filesystem::exists(sys("10-eth0-torka-rconf.yaml")));
  auto e = find(m->GetNetworkConfig(), "eth0");
  EXPECT_EQ(e.CIDR, "");
  EXPECT_EQ(e.Alias, "Wired");
}

// Failures of the scripts or the template come back in err with fixed texts, unlike the validation
// refusals above.
TEST_F(NetConfigTest, ScriptAndTemplateFailuresAreErrors) {
  auto m = manager();
  ASSERT_TRUE(m);
  // Rewriting the script under the existing manager takes effect, since the script is run by path
  // on each change.
  dir_.Write("apply.sh", "#!/bin/sh\necho broken >&2\nexit 1\n", 0755);
  auto r = m->SetNetworkConfig(eth("192.168.1.10/24", ""));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.err.Text(), "unable to apply configuration change");
  EXPECT_EQ(m->DeleteNetworkConfig("eth0").err.Text(), "unable to apply configuration change");

  // A new manager is built to pick up the changed template path; m was created with the deployed
  // template.
  state_.Settings.System.Network.EthTemplate = dir_.Join("missing.tmpl");
  auto noTemplate = manager();
  EXPECT_EQ(noTemplate->SetNetworkConfig(eth("192.168.1.10/24", "")).err.Text(),
            "failed to write configuration");

  // apply.sh still fails, yet the copy error is the one reported, because copy runs first and
  // stops the change.
  dir_.Write("copy.sh", "#!/bin/sh\nexit 4\n", 0755);
  EXPECT_EQ(m->SetNetworkConfig(eth("192.168.1.10/24", "")).err.Text(),
            "unable to retrieve current config");
  EXPECT_EQ(m->DeleteNetworkConfig("eth0").err.Text(), "unable to retrieve current config");
  // A read goes on with what the work directory holds.
  EXPECT_EQ(m->GetNetworkConfig().size(), 2u);
}

// The file is placed in sys/ before the manager exists and reaches it through the copy script.
// "hidden: yes" is not accepted as a boolean, so it reads as false and is logged once with the raw
// value.
TEST_F(NetConfigTest, UnreadableHiddenValueIsFalse) {
  dir_.Write("sys/20-wlan0-torka-rconf.yaml",
             "network:\n  wifis:\n    wlan0:\n      addresses:\n        - 10.0.0.2/8:\n"
             "            label: Radio\n      access-points:\n        \"lab\":\n"
             "          hidden: yes\n          password: \"pw\"\n");
  test::LogCapture logs;
  auto m = manager();
  ASSERT_TRUE(m);
  auto w = find(m->GetNetworkConfig(), "wlan0");
  EXPECT_EQ(w.SSID, "lab");
  EXPECT_EQ(w.PSK, "pw");
  EXPECT_FALSE(w.SSIDHidden);
  EXPECT_EQ(logs->Count("unable to parse wifi config hidden state"), 1u) << logs->Text();
  EXPECT_NE(logs->Text().find(R"("value": "yes")"), std::string::npos);
}

TEST_F(NetConfigTest, ConcurrentChangesDoNotInterleave) {
  // Each script marks its start and end; a slow apply would let a second request's copy run
  // inside the first one's change if the work directory were not serialised.
  const std::string log = dir_.Join("calls.log");
  dir_.Write("copy.sh",
             "#!/bin/sh\necho copy-start >> '" + log + "'\necho copy-end >> '" + log + "'\n", 0755);
  dir_.Write("apply.sh",
             "#!/bin/sh\necho apply-start >> '" + log + "'\nsleep 0.3\necho apply-end >> '" + log +
                 "'\n",
             0755);
  auto m = manager();
  ASSERT_TRUE(m);
  std::vector<std::future<NetConfigureResult>> runs;
  for (int i = 0; i < 3; i++)
    runs.push_back(std::async(std::launch::async, [&, i] {
      return m->SetNetworkConfig(eth("192.168.1." + std::to_string(10 + i) + "/24", ""));
    }));
  std::vector<std::future<std::vector<std::string>>> orders;
  for (int i = 0; i < 4; i++)
    orders.push_back(
        std::async(std::launch::async, [&] { return m->GetInterfacesBySelectPriority(); }));
  for (auto& r : runs)
    EXPECT_TRUE(r.get().success);
  for (auto& o : orders)
    EXPECT_EQ(o.get(), (std::vector<std::string>{"wlan0", "eth0"}));
  std::string once = "copy-start\ncopy-end\napply-start\napply-end\n";
  // Exactly three unbroken blocks: the priority reads add no script calls, and no copy-start lands
  // between an apply-start and its apply-end.
  EXPECT_EQ(calls(), once + once + once);
}

} // namespace
} // namespace agent
