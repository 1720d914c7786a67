/*
 * Describes EpInstance to the record layer with every field marked kNotStored, and parses the text
 * of a process listing into EpInstance values. Each line is matched against an iperf3 command line
 * whose pid file name carries the instance id, interface and port, as PidFilePath builds them.
 * Matches are then filtered by dynamic or standard kind, by a positive pid and by the pid file
 * lying in the given directory, and the results are keyed by instance id.
 */
#include "l4server/ep_instance.hpp"

#include <charconv>
#include <memory>
#include <vector>

#include "core/utils.hpp"

namespace agent {

const RecordDef<l4server::EpInstance>& RecordTraits<l4server::EpInstance>::Def() {
  using R = l4server::EpInstance;
  static const RecordDef<R> def{
      "EpInstance", Fields<R>(Field<R>("Proc", "proc", &R::Proc, kNotStored),
                              Field<R>("Id", "id", &R::Id, kNotStored),
                              Field<R>("Port", "port", &R::Port, kNotStored),
                              Field<R>("Interface", "interface", &R::Interface, kNotStored),
                              Field<R>("IP", "ip", &R::IP, kNotStored),
                              Field<R>("Dynamic", "dynamic", &R::Dynamic, kNotStored))};
  return def;
}

namespace l4server {
namespace {

const RE2& processLineRegex() {
  // Groups: proc is the first run of digits after a non-digit prefix, id, iface and port come from
  // the pid file name, and ip is the address after an optional " -B ". The dot before "pid"
  // matches any character.
  static const std::unique_ptr<RE2> re = CompileRegex(
      R"(\D*(?P<proc>\d+).*iperf3.*/l4pid/(?P<id>[a-zA-Z\d-]+)_(?P<iface>[a-zA-Z\d]*)_(?P<port>\d+).pid(?: -B )?(?P<ip>[\.\d]*)?)");
  return *re;
}

// A decimal number; 0 when the text does not read as one.
int64_t number(const std::string& text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

} // namespace

std::string PidFilePath(const std::string& pidDir, const std::string& id, const std::string& iface,
                        int64_t port) {
  // Example: pidDir "/run/l4pid", id "abc", iface "eth0" and port 5201 give
  // "/run/l4pid/abc_eth0_5201.pid".
  return pidDir + "/" + id + "_" + iface + "_" + std::to_string(port) + ".pid";
}

InstanceMap ParseProcessList(std::string_view listing, const std::string& pidDir,
                             bool excludeDynamic, bool excludeStandard) {
  static const std::vector<std::string> groups = {"proc", "id", "iface", "port", "ip"};
  InstanceMap out;
  while (!listing.empty()) {
    size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    // A last line without a newline is still parsed, and empty lines simply fail to match.
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    auto m = MatchRegexMultiple(&processLineRegex(), line, groups);
    if (m.empty()) continue;
    EpInstance inst;
    inst.Proc = number(m["proc"]);
    inst.Id = m["id"];
    inst.Interface = m["iface"];
    inst.Port = number(m["port"]);
    inst.IP = m["ip"];
    inst.Dynamic = inst.Interface == kDynamicInterface;
    // An instance counts as dynamic only when its interface text equals kDynamicInterface.
    if (inst.Dynamic ? excludeDynamic : excludeStandard) continue;
    // An unreadable or zero pid has no process to end, so the line is dropped.
    if (inst.Proc <= 0) continue;
    // The expression only asks for some "l4pid" directory: the file must be in ours.
    if (line.find(pidDir + "/" + inst.Id + "_" + inst.Interface + "_" + m["port"] + ".pid") ==
        std::string_view::npos)
      continue;
    // When two lines carry the same id, the later one wins.
    out[inst.Id] = std::move(inst);
  }
  return out;
}

} // namespace l4server
} // namespace agent
