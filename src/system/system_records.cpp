/*
 * Defines, for each system record, a static table that maps its members to names and JSON keys;
 * the encoding and decoding of these records goes through these tables. Each Def returns a
 * reference to a function-local static, which is built once on first use, and C++ makes that
 * initialization thread-safe. Embedded records reuse the table of the record they embed.
 */
#include "system/system_records.hpp"

namespace agent {

const RecordDef<SystemDisk>& RecordTraits<SystemDisk>::Def() {
  using R = SystemDisk;
  // The JSON key is the second argument. FreePct's key keeps its capital F, unlike the other
  // members, so the script must print it in that form for it to be read.
  static const RecordDef<R> def{"SystemDisk",
                                Fields<R>(Field<R>("Name", "name", &R::Name),
                                          Field<R>("Mount", "mount", &R::Mount),
                                          Field<R>("TotalMB", "totalMB", &R::TotalMB),
                                          Field<R>("UsedMB", "usedMB", &R::UsedMB),
                                          Field<R>("FreePct", "FreePct", &R::FreePct)),
                                {},
                                {}};
  return def;
}

const RecordDef<SystemTemp>& RecordTraits<SystemTemp>::Def() {
  using R = SystemTemp;
  static const RecordDef<R> def{
      "SystemTemp",
      Fields<R>(Field<R>("Zone", "zone", &R::Zone), Field<R>("Temp", "temp", &R::Temp)),
      {},
      {}};
  return def;
}

const RecordDef<SystemState>& RecordTraits<SystemState>::Def() {
  using R = SystemState;
  // IperfVersion is part of the record, but refreshSystemState overwrites whatever the script
  // prints with the agent's own value.
  static const RecordDef<R> def{
      "SystemState",
      Fields<R>(Field<R>("System", "system", &R::System),
                Field<R>("UptimeSec", "uptimeSec", &R::UptimeSec),
                Field<R>("CurrentTime", "currentTime", &R::CurrentTime),
                Field<R>("CpuPct", "cpuPct", &R::CpuPct),
                Field<R>("MemTotalMB", "memTotalMB", &R::MemTotalMB),
                Field<R>("MemUsedMB", "memUsedMB", &R::MemUsedMB),
                Field<R>("Disks", "disks", &R::Disks), Field<R>("Temps", "temps", &R::Temps),
                Field<R>("IperfVersion", "iperfVersion", &R::IperfVersion)),
      {},
      {}};
  return def;
}

const RecordDef<MonitorCommand>& RecordTraits<MonitorCommand>::Def() {
  using R = MonitorCommand;
  // These keys are the ones read from monitor.json by handleMonitor; Code is decoded but not used
  // afterwards.
  static const RecordDef<R> def{"monitorCommands",
                                Fields<R>(Field<R>("Name", "name", &R::Name),
                                          Field<R>("Duration", "duration", &R::Duration),
                                          Field<R>("Code", "code", &R::Code)),
                                {},
                                {}};
  return def;
}

const RecordDef<MonitorLine>& RecordTraits<MonitorLine>::Def() {
  using R = MonitorLine;
  // Commands is the list that handleMonitor reduces to names and durations; Press, Number and
  // Release are decoded and then ignored.
  static const RecordDef<R> def{"monitorLine",
                                Fields<R>(Field<R>("Press", "press", &R::Press),
                                          Field<R>("Number", "number", &R::Number),
                                          Field<R>("Release", "release", &R::Release),
                                          Field<R>("Commands", "commands", &R::Commands)),
                                {},
                                {}};
  return def;
}

const RecordDef<MonitorInfo>& RecordTraits<MonitorInfo>::Def() {
  using R = MonitorInfo;
  static const RecordDef<R> def{
      "monitorInfo",
      Fields<R>(Field<R>("Chip", "chip", &R::Chip), Field<R>("Line", "line", &R::Line)),
      {},
      {}};
  return def;
}

const RecordDef<MonitorValue>& RecordTraits<MonitorValue>::Def() {
  using R = MonitorValue;
  // The reduced form that /sys/monitor returns for each command.
  static const RecordDef<R> def{
      "monitorValue",
      Fields<R>(Field<R>("Name", "name", &R::Name), Field<R>("Duration", "duration", &R::Duration)),
      {},
      {}};
  return def;
}

const RecordDef<ConfigurableInterfaceCommon>& RecordTraits<ConfigurableInterfaceCommon>::Def() {
  using R = ConfigurableInterfaceCommon;
  // The body of POST /api/net/config is decoded with this table.
  static const RecordDef<R> def{
      "ConfigurableInterfaceCommon",
      Fields<R>(Field<R>("Name", "name", &R::Name), Field<R>("CIDR", "cidr", &R::CIDR),
                Field<R>("Gateway", "gateway", &R::Gateway), Field<R>("SSID", "ssid", &R::SSID),
                Field<R>("PSK", "psk", &R::PSK),
                Field<R>("SSIDHidden", "ssidHidden", &R::SSIDHidden)),
      {},
      {}};
  return def;
}

const RecordDef<ConfigurableInterface>& RecordTraits<ConfigurableInterface>::Def() {
  using R = ConfigurableInterface;
  // Embed places the common members in the same JSON object as Display and IsWifi. Alias has an
  // empty key, which keeps it out of what clients receive.
  static const RecordDef<R> def{"ConfigurableInterface",
                                Fields<R>(Field<R>("Display", "display", &R::Display),
                                          Field<R>("IsWifi", "isWifi", &R::IsWifi),
                                          Embed<R, ConfigurableInterfaceCommon>(),
                                          Field<R>("Alias", "", &R::Alias)),
                                {},
                                {}};
  return def;
}

} // namespace agent
