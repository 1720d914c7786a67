/*
 * Registers the JSON field tables for the two Wi-Fi scan records and turns one run of the scan
 * script into a WifiScanResult. MakeWifiScanResult stamps the time and interface first, then drops
 * a cancelled run, records the run's error, records a parse failure, or keeps the parsed access
 * points, in that order. parseScan decodes the output through the generic record decoder, which
 * reads each entry using the WifiScanData table defined here.
 */
#include "command/wifi_scan.hpp"

#include "core/json_writer.hpp"
#include "core/process.hpp"
#include "core/utils.hpp"

namespace agent {

const RecordDef<WifiScanData>& RecordTraits<WifiScanData>::Def() {
  using R = WifiScanData;
  // Built once on the first call as a function-local static; each Field pairs a member with two
  // names, and the lower-case ones match the keys listed in the header.
  static const RecordDef<R> def{
      "WifiScanData",
      Fields<R>(Field<R>("MAC", "mac", &R::MAC), Field<R>("RSSI", "rssi", &R::RSSI),
                Field<R>("Channel", "channel", &R::Channel), Field<R>("Freq", "freq", &R::Freq),
                Field<R>("SSID", "ssid", &R::SSID)),
      {},
      {}};
  return def;
}

const RecordDef<WifiScanResult>& RecordTraits<WifiScanResult>::Def() {
  using R = WifiScanResult;
  static const RecordDef<R> def{"WifiScanResult",
                                Fields<R>(Field<R>("Ts", "ts", &R::Ts),
                                          Field<R>("Scan", "scan", &R::Scan),
                                          Field<R>("Message", "message", &R::Message),
                                          Field<R>("Success", "success", &R::Success),
                                          Field<R>("Interface", "interface", &R::Interface)),
                                {},
                                {}};
  return def;
}

namespace {

// Reads the script's output as a JSON array of access points.
Result<std::vector<WifiScanData>> parseScan(std::string_view output) {
  auto json = ParseJson(output);
  // A JSON syntax error is passed back unchanged; the caller adds the "failed to parse scan
  // result: " prefix.
  if (!json) return json.error();
  JsonDecodeState st;
  st.record = "WifiScanData";
  std::vector<WifiScanData> list;
  record_detail::decode(*json, list, "", st);
  // Decoding errors collect in st instead of stopping the decode; only the first one is reported,
  // and the partly filled list is discarded.
  if (st.first) return st.first;
  return list;
}

} // namespace

std::optional<WifiScanResult> MakeWifiScanResult(std::string_view output, const Error& err,
                                                 const std::string& iface, const Logger& log) {
  WifiScanResult result;
  // Ts and Interface are set before the outcome is known, so failed results carry them too.
  result.Ts = UnixMilliSecondAndTime().UnixMilli;
  result.Interface = iface;
  // Is also matches an ErrCancelled wrapped or joined inside err; such a run yields no result at
  // all.
  if (err && Is(err, ErrCancelled())) {
    log.Debug("wifi scan cancelled");
    return std::nullopt;
  }
  if (err) {
    log.Debug("wifi scan failed", {{"error", err}});
    result.Message = "scan failed: " + err.Text();
    return result;
  }
  auto list = parseScan(output);
  if (!list) {
    result.Message = "failed to parse scan result: " + list.error().Text();
    log.Warn("wifi scan parsing error", {{"data", output}});
    return result;
  }
  std::vector<WifiScanData> kept;
  // Only negative readings survive, in their original order: an entry with rssi -67 is kept, while
  // 0 or 5 is dropped.
  for (auto& ap : *list)
    if (ap.RSSI < 0) kept.push_back(std::move(ap));
  result.Scan = std::move(kept);
  // A list left empty by the filter still counts as a success.
  result.Success = true;
  return result;
}

} // namespace agent
