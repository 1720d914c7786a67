// Feeds arbitrary file content to the network configuration reader: the text is stored as the
// wired and the Wi-Fi interface's configuration file and read back as the configuration list.
// Then a default gateway is set on the wired interface, which reads the Wi-Fi file, rewrites it
// from its template without a gateway, and the list is read again: the Wi-Fi interface must have
// lost its gateway. The scripts are replaced by a runner that only succeeds.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/app_state.hpp"
#include "fuzz_support.hpp"
#include "system/net_config_manager.hpp"

#ifndef AGENT_TEMPLATES_DIR
#error "AGENT_TEMPLATES_DIR must name the deployment's templates directory"
#endif

namespace {

class SucceedingRunner final : public agent::ProcessRunner {
public:
  agent::Error ExecWatchableCommand(const agent::Context&, const agent::Chan<std::string>&,
                                    const std::vector<std::string>&) override {
    return agent::Error();
  }
  agent::CommandOutput ExecCancellableCommand(const agent::Context&,
                                              const std::vector<std::string>&) override {
    return {};
  }
  agent::CommandOutput ExecCancellableCommandWithTimeout(const agent::Context&, int,
                                                         const std::vector<std::string>&) override {
    return {};
  }
};

std::string g_dir; // the temporary data directory, removed at exit

void removeDir() {
  std::error_code ec;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}

struct Fixture {
  SucceedingRunner runner;
  std::shared_ptr<agent::NetConfigurator> mgr;
  std::string ethFile, wlanFile;

  Fixture() {
    char tmpl[] = "/tmp/netconfig_fuzz.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    std::atexit(removeDir);
    agent::AppState state;
    state.AppDirs.Data = g_dir;
    auto& net = state.Settings.System.Network;
    net.CopyCurrentConfigScript = "copy";
    net.ApplyConfigScript = "apply";
    const std::string t = AGENT_TEMPLATES_DIR;
    net.EthTemplate = t + "/eth.yaml.tmpl";
    net.WlanPskTemplate = t + "/wlan-psk.yaml.tmpl";
    net.WlanOpenTemplate = t + "/wlan-open.yaml.tmpl";
    net.Interfaces = {{false, "eth0", "Wired", 10, 2}, {true, "wlan0", "Radio", 20, 1}};
    auto m = agent::CreateNetConfigManager(state, runner);
    if (!m.ok()) std::abort();
    mgr = *m;
    ethFile = g_dir + "/rconf/10-eth0-torka-rconf.yaml";
    wlanFile = g_dir + "/rconf/20-wlan0-torka-rconf.yaml";
  }
};

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!f) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  const auto text = agent::fuzz::AsText(data, size);
  writeFile(fx.ethFile, text);
  writeFile(fx.wlanFile, text);

  auto list = fx.mgr->GetNetworkConfig();
  if (list.size() != 2) std::abort();

  agent::ConfigurableInterfaceCommon update{"eth0", "10.0.0.2/24", "10.0.0.1", "", "", false};
  auto res = fx.mgr->SetNetworkConfig(update);
  if (!res.success) std::abort();
  list = fx.mgr->GetNetworkConfig();
  if (list.size() != 2 || list[0].Gateway != "10.0.0.1" || !list[1].Gateway.empty()) std::abort();
  return 0;
}
