#pragma once
// The records of the system routes: the system state printed by the state-refresh script, the
// monitor file, and the configurable network interfaces.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace agent {

struct SystemDisk {
  std::string Name;
  std::string Mount;
  int64_t TotalMB = 0;
  int64_t UsedMB = 0;
  int64_t FreePct = 0;
};

struct SystemTemp {
  std::string Zone;
  double Temp = 0;
};

// The device's state as the state-refresh script prints it.
struct SystemState {
  std::string System;
  int64_t UptimeSec = 0;
  int64_t CurrentTime = 0; // Unix ms, set by the agent when answered
  double CpuPct = 0;
  int64_t MemTotalMB = 0;
  int64_t MemUsedMB = 0;
  std::optional<std::vector<SystemDisk>> Disks; // null until a state listed some
  std::optional<std::vector<SystemTemp>> Temps;
  std::string IperfVersion; // set by the agent
};

// "monitor.json": only the commands' names and durations are used.
struct MonitorCommand {
  std::string Name;
  int64_t Duration = 0;
  int64_t Code = 0;
};

struct MonitorLine {
  std::string Press;
  int64_t Number = 0;
  std::string Release;
  std::vector<MonitorCommand> Commands;
};

struct MonitorInfo {
  std::string Chip;
  MonitorLine Line;
};

struct MonitorValue {
  std::string Name;
  int64_t Duration = 0;
};

// One interface's address, default gateway and access point as clients send and read them.
struct ConfigurableInterfaceCommon {
  std::string Name;
  std::string CIDR;
  std::string Gateway;
  std::string SSID;
  std::string PSK;
  bool SSIDHidden = false;
};

// A configurable interface as listed to clients; the alias is not sent.
struct ConfigurableInterface : ConfigurableInterfaceCommon {
  std::string Display;
  bool IsWifi = false;
  std::string Alias;
};

AGENT_DECLARE_RECORD(SystemDisk)
AGENT_DECLARE_RECORD(SystemTemp)
AGENT_DECLARE_RECORD(SystemState)
AGENT_DECLARE_RECORD(MonitorCommand)
AGENT_DECLARE_RECORD(MonitorLine)
AGENT_DECLARE_RECORD(MonitorInfo)
AGENT_DECLARE_RECORD(MonitorValue)
AGENT_DECLARE_RECORD(ConfigurableInterfaceCommon)
AGENT_DECLARE_RECORD(ConfigurableInterface)

} // namespace agent
