/*
 * Checks ParseProcessList, which turns a ps listing of pid and arguments into a map of EpInstance
 * keyed by identifier. It takes the identifier, interface and port from an iperf3 server's pid
 * file name under the given directory, and the address from -B. Single lines test the field split
 * and what is not a server: another directory, another command, a client and a zombie. A captured
 * listing tests duplicate identifiers and the two exclusion flags, and a last test fixes the JSON
 * form.
 */
#include "l4server/ep_instance.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace agent::l4server {
namespace {

TEST(EpInstanceTest, ReadsServersOfItsPidDirectoryOnly) {
  struct Case {
    std::string line;
    std::string pidDir;
    bool listed;
    EpInstance want;
  };
  const std::vector<Case> cases = {
      {"1234 iperf3 -s -p 5202 -D -I /data/l4pid/abc-1_eth0_5202.pid -B 10.0.0.7",
       "/data/l4pid",
       true,
       {1234, "abc-1", 5202, "eth0", "10.0.0.7", false}},
      {"  77 iperf3 -s -1 -p 50003 -D -I /d/l4pid/AbCdEfGhIj_dynamic_50003.pid",
       "/d/l4pid",
       true,
       {77, "AbCdEfGhIj", 50003, "dynamic", "", true}},
      {"88 iperf3 -s -p 5201 -D -I /d/l4pid/0b4e-9f__5201.pid",
       "/d/l4pid",
       true,
       {88, "0b4e-9f", 5201, "", "", false}},
      // Another agent's (or anyone's) l4pid directory is not ours.
      {"1234 iperf3 -s -p 5202 -D -I /other/l4pid/abc-1_eth0_5202.pid", "/data/l4pid", false, {}},
      {"1234 sleep 100 # iperf3 /tmp/l4pid/abc-1_eth0_5202.pid", "/data/l4pid", false, {}},
      {"1234 iperf3 -c 127.0.0.1 -p 5202 -J", "/data/l4pid", false, {}},
      {"13742 [iperf3] <defunct>", "/data/l4pid", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Both exclusion flags are false here, so dynamic and standard servers are both kept, and a
    // single line yields at most one entry.
    auto got = ParseProcessList(c.line, c.pidDir, false, false);
    ASSERT_EQ(got.size(), c.listed ? 1u : 0u);
    if (!c.listed) continue;
    const EpInstance& e = got.begin()->second;
    // The map key must equal the instance's own Id.
    EXPECT_EQ(got.begin()->first, c.want.Id);
    EXPECT_EQ(e.Proc, c.want.Proc);
    EXPECT_EQ(e.Id, c.want.Id);
    EXPECT_EQ(e.Port, c.want.Port);
    EXPECT_EQ(e.Interface, c.want.Interface);
    EXPECT_EQ(e.IP, c.want.IP);
    EXPECT_EQ(e.Dynamic, c.want.Dynamic);
  }
}

TEST(EpInstanceTest, ReadsCapturedProcessListWithExclusions) {
  const std::string listing =
      test::ReadFile(std::string(AGENT_FAKES_DIR) + "/l4server/procps-4.0.2_ps_eo_pid_args.txt");
  const std::string dir = "/tmp/barsfx/l4pid";
  auto all = ParseProcessList(listing, dir, false, false);
  // Two servers share the identifier probe-1: the later line wins; the zombie and the kernel
  // threads are not servers.
  ASSERT_EQ(all.size(), 3u);
  // probe-1's surviving entry is the later line's, with port 50020 and no -B address.
  EXPECT_EQ(all["probe-1"].Port, 50020);
  EXPECT_EQ(all["probe-1"].IP, "");
  EXPECT_EQ(all["a1b2c3d4-e5f6"].IP, "127.0.0.1");
  EXPECT_EQ(all["a1b2c3d4-e5f6"].Proc, 13634);
  EXPECT_EQ(all["probe-2"].Proc, 13665);
  EXPECT_EQ(all["probe-2"].Interface, "wlan1");

  const std::string dynamicLine =
      "\n500 iperf3 -s -1 -p 50000 -D -I /tmp/barsfx/l4pid/QwErTyUiOp_dynamic_50000.pid\n";
  // The extra line starts with a newline so it stays a separate line even if the captured file has
  // no final newline. With the flags false, true only the dynamic server remains, and with true,
  // false the three standard servers remain, so the third argument drops dynamic servers and the
  // fourth drops standard ones.
  auto onlyDynamic = ParseProcessList(listing + dynamicLine, dir, false, true);
  ASSERT_EQ(onlyDynamic.size(), 1u);
  EXPECT_TRUE(onlyDynamic["QwErTyUiOp"].Dynamic);
  auto onlyStandard = ParseProcessList(listing + dynamicLine, dir, true, false);
  EXPECT_EQ(onlyStandard.size(), 3u);
  EXPECT_EQ(onlyStandard.count("QwErTyUiOp"), 0u);
}

TEST(EpInstanceTest, JsonKeys) {
  EpInstance e{12, "x", 5202, "eth0", "10.0.0.1", false};
  // The expected text fixes both the key names and their order.
  EXPECT_EQ(
      ToJson(e).dump(),
      R"({"proc":12,"id":"x","port":5202,"interface":"eth0","ip":"10.0.0.1","dynamic":false})");
}

} // namespace
} // namespace agent::l4server
