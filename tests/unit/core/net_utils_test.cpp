/*
 * Checks the network helpers against FakeReader, which gives interfaces and per-interface CIDR
 * lists or scripted errors, and FakeRunner, which answers the time-limited run form with one
 * scripted output and records its arguments and time limit. deviceReader builds the shared device:
 * a loopback, an up wired interface with many kinds of address, a down wireless interface with
 * only a link-local address, and an up interface with capitals in its name. Route text comes from
 * iproute2 captures under AGENT_FAKES_DIR or from inline strings. The last two tests run against
 * the real machine and only check that the helpers agree with each other.
 */
#include "core/net_utils.hpp"

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/process.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

// Reads a fixture whole in binary mode so its bytes are unchanged; a missing file yields an empty
// string rather than an error.
std::string readFake(const std::string& rel) {
  std::ifstream in(std::string(AGENT_FAKES_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Interfaces and addresses as a test describes them.
class FakeReader : public NetInterfaceReader {
public:
  std::vector<NetInterface> ifaces;
  std::map<std::string, std::vector<std::string>> addrs;
  Error interfacesErr;
  std::map<std::string, Error> addressErrs;

  // A set interfacesErr wins over the list.
  Result<std::vector<NetInterface>> Interfaces() override {
    if (interfacesErr) return interfacesErr;
    return ifaces;
  }
  Result<std::vector<std::string>> Addresses(const NetInterface& iface) override {
    // A per-name error wins; a name without an entry in addrs gets an empty list, because
    // operator[] inserts one.
    if (auto it = addressErrs.find(iface.Name); it != addressErrs.end()) return it->second;
    return addrs[iface.Name];
  }
};

// Answers every collecting run with a scripted output and records what was run.
class FakeRunner : public ProcessRunner {
public:
  CommandOutput answer;
  std::vector<std::string> lastArgs;
  int lastTimeout = -1;

  // The other two run forms fail with "not scripted", so a helper that reaches them shows up as an
  // error.
  Error ExecWatchableCommand(const Context&, const Chan<std::string>&,
                             const std::vector<std::string>&) override {
    return Error::New("not scripted");
  }
  CommandOutput ExecCancellableCommand(const Context&, const std::vector<std::string>&) override {
    return {"", Error::New("not scripted")};
  }
  CommandOutput ExecCancellableCommandWithTimeout(const Context&, int timeoutSec,
                                                  const std::vector<std::string>& args) override {
    lastArgs = args;
    lastTimeout = timeoutSec;
    return answer;
  }
};

// Each interface is name, MAC, up, loopback, as the scan output below confirms for eth0 and wlan0.
FakeReader deviceReader() {
  FakeReader r;
  r.ifaces = {
      {"lo", "", true, true},
      {"eth0", "dc:a6:32:01:02:03", true, false},
      {"wlan0", "e4:5f:01:aa:bb:cc", false, false},
      {"WWan1", "", true, false},
  };
  r.addrs["lo"] = {"127.0.0.1/8"};
  // Besides usable private addresses, eth0 carries a link-local, a loopback-range, a multicast and
  // an IPv4-mapped IPv6 address for the filters to meet.
  r.addrs["eth0"] = {"192.168.1.20/24", "169.254.10.1/16", "10.0.0.5/8",
                     "127.0.0.2/8",     "224.0.0.9/24",    "::ffff:10.1.1.1/120"};
  r.addrs["wlan0"] = {"169.254.9.9/16"};
  r.addrs["WWan1"] = {"100.64.12.7/30", "224.0.1.5/32"};
  return r;
}

TEST(NetUtilsTest, ParseDefaultGatewaysReadsRouteTables) {
  using Table = GatewayTable;
  struct Case {
    const char* label;
    std::string text;
    Table want;
  };
  // Only lines whose first whitespace-separated field is exactly "default" and that have at least
  // five fields count; field five becomes the key and field three the value, runs of spaces or
  // tabs split fields, and a later line replaces an earlier one with the same key.
  const std::vector<Case> cases = {
      {"local capture with trailing spaces",
       readFake("ip/iproute2-6.1.0_local_route.txt"),
       {{"eth0", "192.0.2.1"}}},
      {"three defaults with metrics",
       readFake("ip/iproute2-6.1.0_netns_three-defaults_metrics_proto-dhcp.txt"),
       {{"eth0", "192.168.1.1"}, {"wlan0", "10.20.28.1"}, {"wwan0", "100.64.12.6"}}},
      {"defaults only",
       readFake("ip/iproute2-6.1.0_netns_show-default-only.txt"),
       {{"eth0", "192.168.1.1"}, {"wlan0", "10.20.28.1"}, {"wwan0", "100.64.12.6"}}},
      {"no default", readFake("ip/iproute2-6.1.0_netns_no-default.txt"), {}},
      // The fixed field positions read "default dev wg0 scope link ..." as link -> wg0.
      {"default without via",
       readFake("ip/iproute2-6.1.0_netns_default-dev-no-via_linkdown.txt"),
       {{"link", "wg0"}}},
      // "default proto static metric 50" gives 50 -> static; the nexthop lines are not
      // "default" lines.
      {"multipath",
       readFake("ip/iproute2-6.1.0_netns_multipath-default_nexthop-lines.txt"),
       {{"50", "static"}, {"eth0", "192.168.1.1"}, {"wlan0", "10.20.28.1"}}},
      {"plain line", "default via 10.0.0.1 dev eth0", {{"eth0", "10.0.0.1"}}},
      {"fewer than five fields", "default via 10.0.0.1 dev\ndefault via 10.0.0.2", {}},
      {"later line wins",
       "default via 10.0.0.1 dev eth0\ndefault via 10.0.0.9 dev eth0 metric 9\n",
       {{"eth0", "10.0.0.9"}}},
      {"first field must be exactly default",
       "Default via 10.0.0.1 dev eth0\ndefaults via 10.0.0.2 dev eth1\n\t default  via 10.0.0.3 "
       "\tdev eth2",
       {{"eth2", "10.0.0.3"}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    // An absent fixture reads as empty, so this stops with a clear message instead of a confusing
    // mismatch.
    ASSERT_FALSE(c.label == std::string("local capture with trailing spaces") && c.text.empty())
        << "fixture missing";
    EXPECT_EQ(ParseDefaultGateways(c.text), c.want) << c.label;
  }
}

// GetDefaultGateways runs "ip -4 route" through the time-limited form with 5 seconds and parses
// the output; a run error is passed back so Is still finds ErrTimeout.
TEST(NetUtilsTest, GetDefaultGatewaysRunsIpRouteWithFiveSecondLimit) {
  FakeRunner runner;
  runner.answer = {readFake("ip/iproute2-6.1.0_local_route.txt"), Error()};
  auto got = GetDefaultGateways(runner);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (GatewayTable{{"eth0", "192.0.2.1"}}));
  EXPECT_EQ(runner.lastArgs, (std::vector<std::string>{"ip", "-4", "route"}));
  EXPECT_EQ(runner.lastTimeout, 5);

  runner.answer = {"", ErrTimeout()};
  auto failed = GetDefaultGateways(runner);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed.error(), ErrTimeout()));
}

TEST(NetUtilsTest, GetInterfaceIPsListsUsableAddressesOfTheNamedInterface) {
  FakeReader r = deviceReader();
  r.ifaces.push_back({"bad", "", true, false});
  r.addressErrs["bad"] = Error::New("netlink busy");
  struct Case {
    std::string name;
    std::vector<std::string> want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"eth0", {"192.168.1.20", "10.0.0.5", "10.1.1.1"}, ""},
      {"wlan0", {}, ""},
      {"WWan1", {"100.64.12.7", "224.0.1.5"}, ""},
      {"lo", {}, "interface lo not found"},
      {"ETH0", {}, "interface ETH0 not found"},
      {"bad", {}, "unable to get addresses for interface bad. netlink busy"},
  };
  for (const auto& c : cases) {
    auto got = GetInterfaceIPs(r, c.name);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // An address failure reads as the prefix, the interface name, ". " and the cause's text.
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  // An interface failure joins prefix and cause with a single space and no period.
  r.interfacesErr = Error::New("socket: permission denied");
  auto unreadable = GetInterfaceIPs(r, "eth0");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().Text(),
            "unable to get network interfaces socket: permission denied");
}

TEST(NetUtilsTest, GetBindingIPFallsBackToLoopback) {
  FakeReader r = deviceReader();
  struct Case {
    std::string name, want, err;
  };
  const std::vector<Case> cases = {
      {"eth0", "192.168.1.20", ""},
      {"wlan0", "127.0.0.1", ""}, // link-local only
      {"missing", "127.0.0.1", "interface missing not found"},
  };
  for (const auto& c : cases) {
    const BindingAddress got = GetBindingIP(r, c.name);
    EXPECT_EQ(got.ip, c.want) << c.name;
    EXPECT_EQ(got.err.Text(), c.err) << c.name;
  }
}

// Loopback is left out and the reader's order kept; true lowercases each name, so WWan1 becomes
// wwan1, and a reader failure yields an empty list instead of an error.
TEST(NetUtilsTest, GetInterfaceNamesSkipsLoopbackAndKeepsOrder) {
  FakeReader r = deviceReader();
  EXPECT_EQ(GetInterfaceNames(r, false), (std::vector<std::string>{"eth0", "wlan0", "WWan1"}));
  EXPECT_EQ(GetInterfaceNames(r, true), (std::vector<std::string>{"eth0", "wlan0", "wwan1"}));
  r.interfacesErr = Error::New("boom");
  EXPECT_TRUE(GetInterfaceNames(r, true).empty());
}

// Results follow the reader's order rather than the requested one, and unknown or loopback names
// are dropped quietly; addresses are filtered as in GetInterfaceIPs, the mapped one keeps its cidr
// with empty ip and mask, and the gateway is looked up by the interface name, so the wlan1 route
// gives wlan0 nothing.
TEST(NetUtilsTest, ScanNetworkDescribesNamedInterfaces) {
  FakeReader r = deviceReader();
  FakeRunner runner;
  runner.answer = {"default via 192.168.1.1 dev eth0 proto dhcp metric 100 \n"
                   "default via 10.20.28.1 dev wlan1 \n",
                   Error()};
  auto got = ScanNetwork(r, runner, {"wlan0", "nope", "lo", "eth0"});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  nlohmann::ordered_json j = *got;
  EXPECT_EQ(
      EncodeJson(j),
      R"([{"name":"eth0","mac":"dc:a6:32:01:02:03","addresses":[)"
      R"({"cidr":"10.0.0.5/8","ip":"10.0.0.5","mask":"255.0.0.0"},)"
      R"({"cidr":"192.168.1.20/24","ip":"192.168.1.20","mask":"255.255.255.0"},)"
      R"({"cidr":"::ffff:10.1.1.1/120","ip":"","mask":""}],)"
      R"("gateway":"192.168.1.1","up":true},)"
      R"({"name":"wlan0","mac":"e4:5f:01:aa:bb:cc","addresses":[],"gateway":"","up":false}])");

  // Without a route table the scan still answers, without gateways.
  runner.answer = {"", Error::New("exit status 1")};
  // A failed route run is not an error for the scan.
  auto noRoutes = ScanNetwork(r, runner, {"eth0"});
  ASSERT_TRUE(noRoutes.ok());
  ASSERT_EQ(noRoutes->size(), 1u);
  EXPECT_EQ((*noRoutes)[0].Gateway, "");
}

// An address failure on a requested interface, or a failure to list interfaces, fails the whole
// scan.
TEST(NetUtilsTest, ScanNetworkErrors) {
  FakeRunner runner;
  FakeReader r = deviceReader();
  r.addressErrs["wlan0"] = Error::New("gone");
  auto addrFail = ScanNetwork(r, runner, {"eth0", "wlan0"});
  ASSERT_FALSE(addrFail.ok());
  EXPECT_EQ(addrFail.error().Text(), "unable to get addresses for interface wlan0. gone");
  // An unnamed interface with unreadable addresses does not matter.
  EXPECT_TRUE(ScanNetwork(r, runner, {"eth0"}).ok());

  r.interfacesErr = Error::New("boom");
  auto ifFail = ScanNetwork(r, runner, {"eth0"});
  ASSERT_FALSE(ifFail.ok());
  EXPECT_EQ(ifFail.error().Text(), "unable to get network interfaces boom");
}

TEST(NetUtilsTest, ValidateIpV4AcceptsDottedAndMappedForms) {
  struct Case {
    std::string in, want; // want empty: invalid
  };
  const std::vector<Case> cases = {
      {"192.168.0.1", "192.168.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:192.168.0.1", "192.168.0.1"},
      {"::FFFF:10.0.0.1", "10.0.0.1"},
      {"0:0:0:0:0:ffff:10.0.0.1", "10.0.0.1"},
      {"::ffff:a00:1", "10.0.0.1"},
      {"010.0.0.1", ""},
      {"10.0.0.01", ""},
      {"256.0.0.1", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.4 ", ""},
      {" 1.2.3.4", ""},
      {"1.2.3.-4", ""},
      {"1.2.3.4/24", ""},
      {"0x1.2.3.4", ""},
      {"::1", ""},
      {"2001:db8::1", ""},
      {"::ffff:010.0.0.1", ""},
      {"fe80::1%eth0", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = ValidateIpV4(c.in);
    if (!c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Text(), c.in + " is not a valid IP v4 address");
      EXPECT_TRUE(Is(got.error(), ErrInvalidIpV4()));
      // The error wraps ErrInvalidIpV4, so Is finds it even under a further wrap.
      EXPECT_TRUE(Is(Error::Wrap("endpoint: ", got.error()), ErrInvalidIpV4()));
    }
  }
}

// The mask comes from the prefix length: /20 is 8 + 8 + 4 set bits, so the third octet is
// 11110000, 240; a prefix with leading zeros such as /024 is read as 24, while leading zeros in
// the address fail, and a mapped IPv6 address succeeds with empty ip and mask.
TEST(NetUtilsTest, ConvertFromIPv4CIDRSplitsAddressAndMask) {
  struct Case {
    std::string in, ip, mask, err;
  };
  const std::vector<Case> cases = {
      {"192.168.1.10/24", "192.168.1.10", "255.255.255.0", ""},
      {"10.1.2.3/8", "10.1.2.3", "255.0.0.0", ""},
      {"10.1.2.3/0", "10.1.2.3", "0.0.0.0", ""},
      {"10.1.2.3/32", "10.1.2.3", "255.255.255.255", ""},
      {"172.16.5.4/20", "172.16.5.4", "255.255.240.0", ""},
      {"10.1.2.3/024", "10.1.2.3", "255.255.255.0", ""},
      {"::ffff:10.1.2.3/120", "", "", ""},
      {"10.1.2.3", "", "",
       "unable to parse 10.1.2.3 as CIDR address. invalid CIDR address: 10.1.2.3"},
      {"10.1.2.3/33", "", "",
       "unable to parse 10.1.2.3/33 as CIDR address. invalid CIDR address: 10.1.2.3/33"},
      {"10.1.2.3/", "", "",
       "unable to parse 10.1.2.3/ as CIDR address. invalid CIDR address: 10.1.2.3/"},
      {"10.1.2.3/-1", "", "",
       "unable to parse 10.1.2.3/-1 as CIDR address. invalid CIDR address: 10.1.2.3/-1"},
      {"010.1.2.3/8", "", "",
       "unable to parse 010.1.2.3/8 as CIDR address. invalid CIDR address: 010.1.2.3/8"},
      {"2001:db8::1/64", "", "", "unable to parse 2001:db8::1/64 as IP v4"},
  };
  for (const auto& c : cases) {
    auto got = ConvertFromIPv4CIDR(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
      // CIDR always echoes the input on success.
      EXPECT_EQ(got->CIDR, c.in);
      EXPECT_EQ(got->IP, c.ip) << c.in;
      EXPECT_EQ(got->Mask, c.mask) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

// The machine's own interfaces can only be checked loosely.
TEST(NetUtilsTest, SystemInterfacesExcludeLoopback) {
  const auto names = GetInterfaceNames(false);
  for (const auto& n : names)
    EXPECT_NE(n, "lo");
  auto all = DefaultNetInterfaceReader().Interfaces();
  ASSERT_TRUE(all.ok()) << all.error().Text();
  size_t loopbacks = 0;
  for (const auto& i : *all)
    loopbacks += i.Loopback ? 1 : 0;
  // Every interface is either named or a loopback, so the counts must add up.
  EXPECT_EQ(names.size() + loopbacks, all->size());

  auto lo = GetInterfaceIPs("lo");
  ASSERT_FALSE(lo.ok());
  EXPECT_EQ(lo.error().Text(), "interface lo not found");

  // The failing route run keeps the scan from running a real command.
  FakeRunner noRoutes;
  noRoutes.answer = {"", Error::New("not run")};
  auto scanned = ScanNetwork(DefaultNetInterfaceReader(), noRoutes, names);
  ASSERT_TRUE(scanned.ok()) << scanned.error().Text();
  ASSERT_EQ(scanned->size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const NetAddress& a = (*scanned)[i];
    EXPECT_EQ(a.Name, names[i]);
    // Every reported address passes ValidateIpV4 and none lies in 127.
    for (const auto& addr : a.Addresses) {
      auto ip = ValidateIpV4(addr.IP);
      EXPECT_TRUE(ip.ok()) << addr.CIDR;
      EXPECT_NE(addr.IP.rfind("127.", 0), 0u) << addr.CIDR;
    }
  }
}

TEST(NetUtilsTest, SystemDefaultGatewaysMatchTheRouteTable) {
  // The test runs the same command directly and compares the parse of its output; machines without
  // ip skip the test.
  const auto direct = test::Run({"ip", "-4", "route"});
  if (direct.exitCode != 0) GTEST_SKIP() << "ip -4 route is not available here";
  auto got = GetDefaultGateways();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, ParseDefaultGateways(direct.out));
}

} // namespace
} // namespace agent
