// The network configuration routes of the real agent with the deployed templates and stand-in
// copy/apply scripts whose netplan directory is ctl/netplan in the application directory.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_fixture.hpp"
#include "support/http_client.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

using json = nlohmann::json;
using test::RunningAgent;
using test::TempDir;

const std::string kFakes = std::string(AGENT_FAKES_DIR) + "/system/";
const std::string kTemplates = std::string(AGENT_SOURCE_DIR) + "/deploy/app/templates/";

// The first network interface of this machine other than loopback; empty when there is none.
// Settings keep only the interfaces the device has.
std::string deviceInterface() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    std::string n = e.path().filename();
    if (n != "lo" &&
        std::none_of(n.begin(), n.end(), [](unsigned char c) { return std::isupper(c); }))
      names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names.empty() ? "" : names.front();
}

std::string settings(const std::string& interfaces) {
  return R"("system": {"Network": {"ApplyConfigScript": "net-apply.sh",
              "CopyCurrentConfigScript": "net-copy.sh", "EthTemplate": "eth.yaml.tmpl",
              "WlanPskTemplate": "wlan-psk.yaml.tmpl", "WlanOpenTemplate": "wlan-open.yaml.tmpl",
              "Interfaces": [)" +
         interfaces + "]}}";
}

void install(TempDir& app) {
  for (const char* s : {"net-copy.sh", "net-apply.sh"})
    app.Write(std::string("scripts/") + s, test::ReadFile(kFakes + s), 0755);
  for (const char* t : {"eth.yaml.tmpl", "wlan-psk.yaml.tmpl", "wlan-open.yaml.tmpl"})
    app.Write(std::string("templates/") + t, test::ReadFile(kTemplates + t));
}

TEST(SystemNetworkTest, NothingConfigured) {
  RunningAgent a("rsp", settings(""), [](TempDir& app, TempDir&) { install(app); });
  ASSERT_TRUE(a.Started()) << a.Output();
  EXPECT_EQ(a.Api("GET", "/api/net/config").body, "[]");
  EXPECT_EQ(a.Api("GET", "/api/net/interface").body, "[]");
  auto r = a.Api("POST", "/api/net/config", R"({"name": "eth0", "cidr": "10.0.0.2/8"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid interface id");
}

TEST(SystemNetworkTest, ConfigureReadAndDelete) {
  const std::string dev = deviceInterface();
  if (dev.empty()) GTEST_SKIP() << "no network interface besides loopback";
  RunningAgent a("prb",
                 settings(R"({"IsWifi": false, "Interface": ")" + dev +
                          R"(", "Alias": "wired", "ConfigPriority": 30, "SelectPriority": 1})"),
                 [](TempDir& app, TempDir&) { install(app); });
  ASSERT_TRUE(a.Started()) << a.Output();
  test::HttpClient c;
  EXPECT_GE(c.Get(a.Url("/api/net/config")).status, 400);
  EXPECT_GE(c.Request("DELETE", a.Url("/api/net/iface/" + dev)).status, 400);

  EXPECT_EQ(a.Api("GET", "/api/net/interface").body, "[\"" + dev + "\"]");
  json empty = json::parse(a.Api("GET", "/api/net/config").body);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]["display"], "Ethernet (" + dev + ")");
  EXPECT_EQ(empty[0]["cidr"], "");

  const std::string body =
      R"({"name": ")" + dev + R"(", "cidr": "10.20.0.2/16", "gateway": "10.20.0.1"})";
  auto set = a.Api("POST", "/api/net/config", body);
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "OK");
  const std::string file = a.App().Join("ctl/netplan/30-" + dev + "-torka-rconf.yaml");
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_NE(test::ReadFile(file).find("via: 10.20.0.1"), std::string::npos);
  const std::string work = a.Svc().Join("data/rconf");
  EXPECT_EQ(test::ReadFile(a.App().Join("ctl/net.log")), "copy " + work + " torka-rconf\ncopy " +
                                                             work + " torka-rconf\napply " + work +
                                                             " torka-rconf\n");

  json got = json::parse(a.Api("GET", "/api/net/config").body);
  ASSERT_EQ(got.size(), 1u);
  json want = {{"display", "Ethernet (" + dev + ")"},
               {"isWifi", false},
               {"name", dev},
               {"cidr", "10.20.0.2/16"},
               {"gateway", "10.20.0.1"},
               {"ssid", ""},
               {"psk", ""},
               {"ssidHidden", false}};
  EXPECT_EQ(got[0], want);

  struct Case {
    std::string method, path, body;
    long status;
    std::string answer;
  } cases[] = {
      {"POST", "/api/net/config", R"({"name": ")" + dev + R"(", "cidr": "10.20.0.2"})", 400,
       "unable to parse 10.20.0.2 as CIDR address. invalid CIDR address: 10.20.0.2 (10.20.0.2)"},
      {"POST", "/api/net/config", R"({"name": ")" + dev + R"(", "cidr": "10.0.0.1/8",
        "gateway": "router"})",
       400, "invalid default gateway router"},
      {"DELETE", "/api/net/iface/wlan77", "", 400, "Interface Id not found"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.body + cs.path);
    auto r = a.Api(cs.method, cs.path, cs.body);
    EXPECT_EQ(r.status, cs.status);
    EXPECT_EQ(r.body, cs.answer);
  }
  EXPECT_EQ(a.Api("POST", "/api/net/config", "{not json").status, 500);

  a.App().Write("ctl/apply.exit", "2");
  auto failed = a.Api("DELETE", "/api/net/iface/" + dev);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "unable to apply configuration change");
  a.App().Write("ctl/apply.exit", "0");
  auto del = a.Api("DELETE", "/api/net/iface/" + dev);
  EXPECT_EQ(del.status, 200);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(a.Stop());
}

} // namespace
} // namespace agent
