/*
 * Builds the field tables that describe each measurement record to the record machinery. Every
 * Def() keeps its table in a function-local static, so the table is built once on the first call,
 * even when first calls run concurrently, and every later call returns a reference to that same
 * object. Each Field entry pairs a member pointer with two names: the member's own name and a
 * second name that often differs in case and spelling (Frequency is "freq", Lost is "lostPct"), so
 * neither name can be derived from the other. None of these tables passes flags, foreign keys or a
 * hook.
 */
#include "model/measurements.hpp"

namespace agent {

// Measurement records are not tables; only TestParameters is stored, flattened into the
// parameter-set table.

const RecordDef<WifiLinkData>& RecordTraits<WifiLinkData>::Def() {
  using R = WifiLinkData;
  // Lists all fifteen members of WifiLinkData. TxMCS and RxMCS are std::optional members, so they
  // depend on how the record machinery handles an absent value.
  static const RecordDef<R> def{
      "WifiLinkData",
      Fields<R>(Field<R>("Ts", "ts", &R::Ts), Field<R>("State", "state", &R::State),
                Field<R>("Tx", "tx", &R::Tx), Field<R>("Rx", "rx", &R::Rx),
                Field<R>("Interface", "interface", &R::Interface),
                Field<R>("TxMCS", "txMCS", &R::TxMCS), Field<R>("RxMCS", "rxMCS", &R::RxMCS),
                Field<R>("RSSI", "rssi", &R::RSSI), Field<R>("MAC", "mac", &R::MAC),
                Field<R>("Frequency", "freq", &R::Frequency),
                Field<R>("Channel", "channel", &R::Channel), Field<R>("Width", "width", &R::Width),
                Field<R>("SSID", "ssid", &R::SSID), Field<R>("TxInfo", "txInfo", &R::TxInfo),
                Field<R>("RxInfo", "rxInfo", &R::RxInfo))};
  return def;
}

const RecordDef<WifiLinkResult>& RecordTraits<WifiLinkResult>::Def() {
  using R = WifiLinkResult;
  // Link nests the WifiLinkData table above, so any change there also changes how every
  // WifiLinkResult carries its reading.
  static const RecordDef<R> def{
      "WifiLinkResult",
      Fields<R>(Field<R>("TsStart", "start", &R::TsStart), Field<R>("TsEnd", "end", &R::TsEnd),
                Field<R>("Link", "link", &R::Link), Field<R>("Message", "message", &R::Message),
                Field<R>("Mode", "mode", &R::Mode), Field<R>("Success", "success", &R::Success))};
  return def;
}

const RecordDef<TestParameters>& RecordTraits<TestParameters>::Def() {
  using R = TestParameters;
  // TestingParameters embeds this table, so each field here is also one of the stored
  // parameter-set fields. The second names carry the layer and the unit (l4UdpSec, l4UdpMb,
  // l3Sec). L4DSCP and L3TOS stay text, and nothing in this table checks their ranges.
  static const RecordDef<R> def{
      "TestParameters",
      Fields<R>(
          Field<R>("UDP", "l4Udp", &R::UDP), Field<R>("UDPDuration", "l4UdpSec", &R::UDPDuration),
          Field<R>("UDPBandwidthMB", "l4UdpMb", &R::UDPBandwidthMB),
          Field<R>("TCP", "l4Tcp", &R::TCP), Field<R>("TCPDuration", "l4TcpSec", &R::TCPDuration),
          Field<R>("TCPBandwidthMB", "l4TcpMb", &R::TCPBandwidthMB),
          Field<R>("Latency", "l3", &R::Latency),
          Field<R>("LatencyDuration", "l3Sec", &R::LatencyDuration),
          Field<R>("LatencySequential", "l3Seq", &R::LatencySequential),
          Field<R>("L4DSCP", "l4dscp", &R::L4DSCP), Field<R>("L3TOS", "l3tos", &R::L3TOS))};
  return def;
}

const RecordDef<L3ResultData>& RecordTraits<L3ResultData>::Def() {
  using R = L3ResultData;
  // Lost is published under "lostPct". It holds a whole percent, while LostPct in L4ResultData
  // uses the same key for a double.
  static const RecordDef<R> def{
      "L3ResultData",
      Fields<R>(Field<R>("Avg", "avg", &R::Avg), Field<R>("Min", "min", &R::Min),
                Field<R>("Max", "max", &R::Max), Field<R>("Mdev", "mdev", &R::Mdev),
                Field<R>("Rec", "rec", &R::Rec), Field<R>("Sent", "sent", &R::Sent),
                Field<R>("Lost", "lostPct", &R::Lost), Field<R>("Time", "time", &R::Time),
                Field<R>("Jitter", "jitter", &R::Jitter))};
  return def;
}

const RecordDef<L3Result>& RecordTraits<L3Result>::Def() {
  using R = L3Result;
  // L3Result and L4Result share their first six keys in the same order (start, end, data, message,
  // success, ip). L4Result only appends port and udp.
  static const RecordDef<R> def{
      "L3Result",
      Fields<R>(Field<R>("TsStart", "start", &R::TsStart), Field<R>("TsEnd", "end", &R::TsEnd),
                Field<R>("Data", "data", &R::Data), Field<R>("Message", "message", &R::Message),
                Field<R>("Success", "success", &R::Success), Field<R>("IP", "ip", &R::IP))};
  return def;
}

const RecordDef<L4ResultData>& RecordTraits<L4ResultData>::Def() {
  using R = L4ResultData;
  static const RecordDef<R> def{
      "L4ResultData",
      Fields<R>(Field<R>("Bytes", "bytes", &R::Bytes), Field<R>("Bps", "bps", &R::Bps),
                Field<R>("JitterMs", "jitterMs", &R::JitterMs),
                Field<R>("LostPct", "lostPct", &R::LostPct),
                Field<R>("BdwPct", "bdwPct", &R::BdwPct), Field<R>("Mbps", "mbps", &R::Mbps))};
  return def;
}

const RecordDef<L4Result>& RecordTraits<L4Result>::Def() {
  using R = L4Result;
  static const RecordDef<R> def{
      "L4Result",
      Fields<R>(Field<R>("TsStart", "start", &R::TsStart), Field<R>("TsEnd", "end", &R::TsEnd),
                Field<R>("Data", "data", &R::Data), Field<R>("Message", "message", &R::Message),
                Field<R>("Success", "success", &R::Success), Field<R>("IP", "ip", &R::IP),
                Field<R>("Port", "port", &R::Port), Field<R>("UDP", "udp", &R::UDP))};
  return def;
}

const RecordDef<WifiLinkAggregate>& RecordTraits<WifiLinkAggregate>::Def() {
  using R = WifiLinkAggregate;
  // TxRange and RxRange are optional vectors, so a range that was never filled stays distinct from
  // one that is empty.
  static const RecordDef<R> def{
      "WifiLinkAggregate",
      Fields<R>(Field<R>("SSID", "ssid", &R::SSID), Field<R>("FirstAP", "firstAP", &R::FirstAP),
                Field<R>("MultiAP", "multiAP", &R::MultiAP),
                Field<R>("RSSIAvg", "rssiAvg", &R::RSSIAvg),
                Field<R>("RSSIMin", "rssiMin", &R::RSSIMin),
                Field<R>("RSSIMax", "rssiMax", &R::RSSIMax), Field<R>("RxAvg", "rxAvg", &R::RxAvg),
                Field<R>("RxMin", "rxMin", &R::RxMin), Field<R>("RxMax", "rxMax", &R::RxMax),
                Field<R>("TxAvg", "txAvg", &R::TxAvg), Field<R>("TxMin", "txMin", &R::TxMin),
                Field<R>("TxMax", "txMax", &R::TxMax), Field<R>("TxRange", "txRange", &R::TxRange),
                Field<R>("RxRange", "rxRange", &R::RxRange))};
  return def;
}

const RecordDef<NetAnalysisResult>& RecordTraits<NetAnalysisResult>::Def() {
  using R = NetAnalysisResult;
  // Nests the Wi-Fi, latency and throughput tables. L4TcpResult and L4UdpResult both use the
  // L4Result table and differ only in their key and in the UDP value they hold.
  static const RecordDef<R> def{
      "NetAnalysisResult",
      Fields<R>(Field<R>("WifiLinkData", "wifiLinkData", &R::WifiLinkData),
                Field<R>("WifiErrorCount", "wifiErrorCount", &R::WifiErrorCount),
                Field<R>("WifiResult", "wifiResult", &R::WifiResult),
                Field<R>("L3Result", "l3Result", &R::L3Result),
                Field<R>("L4TcpResult", "l4TcpResult", &R::L4TcpResult),
                Field<R>("L4UdpResult", "l4UdpResult", &R::L4UdpResult),
                Field<R>("Started", "started", &R::Started),
                Field<R>("Finished", "finished", &R::Finished))};
  return def;
}

const RecordDef<SessionTestData>& RecordTraits<SessionTestData>::Def() {
  using R = SessionTestData;
  // Parameters is a plain Field holding a whole TestParameters. TestingParameters instead splices
  // the same fields in with Embed.
  static const RecordDef<R> def{
      "SessionTestData", Fields<R>(Field<R>("Iface", "iface", &R::Iface),
                                   Field<R>("Receiver", "receiver", &R::Receiver),
                                   Field<R>("Moving", "moving", &R::Moving),
                                   Field<R>("DynamicEP", "dynamicEP", &R::DynamicEP),
                                   Field<R>("DynamicEPMsg", "dynamicEPMsg", &R::DynamicEPMsg),
                                   Field<R>("Result", "result", &R::Result),
                                   Field<R>("Parameters", "parameters", &R::Parameters))};
  return def;
}

} // namespace agent
