#pragma once
// One running iperf3 server of the test endpoint as the process list shows it, and the reading
// of that list. Instances are recognised by the pid file that each server was started with:
// "<id>_<interface>_<port>.pid" in the endpoint's pid directory, interface "dynamic" for the
// one-shot instances lent to analysers.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/record.hpp"

namespace agent::l4server {

// The interface part of a dynamic instance's pid file name.
inline constexpr std::string_view kDynamicInterface = "dynamic";

struct EpInstance {
  int64_t Proc = 0;      // process id
  std::string Id;        // server or dynamic instance identifier
  int64_t Port = 0;      // port from the pid file name
  std::string Interface; // interface part of the pid file name
  std::string IP;        // address after "-B"; empty when unbound
  bool Dynamic = false;  // the interface part is "dynamic"
};

// Running instances by identifier.
using InstanceMap = std::map<std::string, EpInstance>;

// The pid file path of an instance: "<pidDir>/<id>_<iface>_<port>.pid".
std::string PidFilePath(const std::string& pidDir, const std::string& id, const std::string& iface,
                        int64_t port);

// Reads the instances from a process listing, one process per line. Only servers whose pid file
// lies in pidDir are taken, so that iperf3 servers of other programs (or of another agent with
// its own data directory) are never listed and never touched. Lines with a process id of 0 or
// less are skipped, as are dynamic or standard instances when excluded.
InstanceMap ParseProcessList(std::string_view listing, const std::string& pidDir,
                             bool excludeDynamic, bool excludeStandard);

} // namespace agent::l4server

namespace agent {
AGENT_DECLARE_RECORD(l4server::EpInstance)
} // namespace agent
