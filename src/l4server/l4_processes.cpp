/*
 * Finds, signals and cleans up the endpoint's iperf3 server processes. Instances come from two
 * sources: the "ps" listing, which runs through the process runner and is read by
 * ParseProcessList, and the pid files in pidDir_, which fromPidFiles reads back. running() looks
 * in /proc/<pid>/cmdline for the pid directory and file prefix, and StopAll uses it to decide
 * which merged instances still need a SIGKILL after the grace. The helper changes no state after
 * construction, so every method is const.
 */
#include "l4server/l4_processes.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace agent::l4server {

namespace fs = std::filesystem;

L4Processes::L4Processes(ProcessRunner& runner, std::string pidDir,
                         const std::string& processListFlags, Logger log)
    : runner_(runner), pidDir_(std::move(pidDir)), processListFlags_(processListFlags),
      log_(std::move(log)) {
  // The argument vector is "ps" followed by each whitespace-separated word of the flags: flags "
  // -a   -x " give {"ps", "-a", "-x"}.
  procListArgs_.push_back("ps");
  std::istringstream words(processListFlags);
  for (std::string w; words >> w;)
    procListArgs_.push_back(w);
}

Result<InstanceMap> L4Processes::GetProcessList(bool excludeDynamic, bool excludeStandard) const {
  // The listing runs under a fresh Context rather than a caller's, so only the 10-second limit can
  // cut it short.
  CommandOutput out = runner_.ExecCancellableCommandWithTimeout(Context(), 10, procListArgs_);
  if (out.err) return out.err;
  return ParseProcessList(out.output, pidDir_, excludeDynamic, excludeStandard);
}

void L4Processes::TerminateL4Endpoint(const EpInstance& inst, bool force) const {
  log_.Debug("shutting down server", {{"dynamic", inst.Dynamic},
                                      {"endpointId", inst.Id},
                                      {"port", inst.Port},
                                      {"proc", inst.Proc}});
  // A process id of 0 or less is never signalled, because kill with 0 reaches the whole process
  // group and with -1 every process the agent may signal.
  if (inst.Proc > 0) ::kill(static_cast<pid_t>(inst.Proc), force ? SIGKILL : SIGTERM);
}

void L4Processes::TerminateAllL4Endpoints(bool force) const {
  log_.Debug("terminating L4 servers", {{"force", force}, {"flags", processListFlags_}});
  auto list = GetProcessList(false, false);
  if (!list) {
    log_.Error("unable to enumerate L4 server instances", {{"error", list.error()}});
    return;
  }
  for (const auto& [id, inst] : *list)
    TerminateL4Endpoint(inst, force);
}

InstanceMap L4Processes::fromPidFiles() const {
  InstanceMap out;
  std::error_code ec;
  // The error-code form keeps a missing or unreadable directory from throwing; the loop then sees
  // no entries.
  for (const auto& entry : fs::directory_iterator(pidDir_, ec)) {
    if (entry.path().extension() != ".pid") continue;
    std::string stem = entry.path().stem().string();
    // The stem is split at its first and last underscore: "abc_eth0_5202" gives Id "abc",
    // Interface "eth0" and Port 5202. A stem with no underscore, or with only one, is skipped.
    size_t last = stem.rfind('_');
    size_t first = stem.find('_');
    if (first == std::string::npos || last == first) continue;
    EpInstance inst;
    inst.Id = stem.substr(0, first);
    inst.Interface = stem.substr(first + 1, last - first - 1);
    // atoll gives 0 for a tail that is not a number, rather than failing.
    inst.Port = std::atoll(stem.c_str() + last + 1);
    inst.Dynamic = inst.Interface == kDynamicInterface;
    auto pid = ReadPidFile(entry.path().string(), 0);
    if (!pid || *pid <= 0) continue;
    inst.Proc = *pid;
    // Pid files left by servers that have ended, or whose pid now belongs to another program, are
    // dropped here. A repeated id keeps the entry read last.
    if (running(inst)) out[inst.Id] = inst;
  }
  return out;
}

bool L4Processes::running(const EpInstance& inst) const {
  // A process that has ended (a zombie included) has an empty command line; a reused process
  // id belongs to a program without this pid file on its command line.
  std::ifstream in("/proc/" + std::to_string(inst.Proc) + "/cmdline", std::ios::binary);
  // When the /proc entry is missing the read fails quietly, so cmdline stays empty and the result
  // is false.
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The leading "/" makes "<pidDir>/<id>_<iface>_" match only as one run of characters. The port
  // is not compared, so a server that was restarted on another port with the same id and interface
  // still counts as running.
  const std::string marker = "/" + inst.Id + "_" + inst.Interface + "_";
  return cmdline.find(pidDir_ + marker) != std::string::npos;
}

void L4Processes::StopAll(Duration grace) const {
  InstanceMap all = fromPidFiles();
  // std::map::merge leaves in the listing any id that the pid files already supplied, so the
  // listing adds only ids that were not found there.
  if (auto listed = GetProcessList(false, false)) all.merge(*listed);
  for (const auto& [id, inst] : all)
    TerminateL4Endpoint(inst, false);
  const auto until = Clock::now() + grace;
  auto anyRunning = [&] {
    for (const auto& [id, inst] : all)
      if (running(inst)) return true;
    return false;
  };
  // Polling ends early once every instance has ended; otherwise it stops at the grace deadline.
  while (anyRunning() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const auto& [id, inst] : all)
    if (running(inst)) TerminateL4Endpoint(inst, true);
}

bool L4Processes::WaitEnded(const EpInstance& inst, Duration limit) const {
  const auto until = Clock::now() + limit;
  // Returns true at once when the process has already ended, even with a zero limit.
  while (running(inst)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void L4Processes::RemovePidFiles() const {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(pidDir_, ec))
    if (entry.path().extension() == ".pid") fs::remove(entry.path(), ec);
}

} // namespace agent::l4server
