/*
 * Builds one iteration's Wi-Fi aggregate from the readings whose state is ok, feeding RSSI, Tx and
 * Rx into MinMaxAvg accumulators and distinct-value lists.
 */
#include "measure/wifi_aggregate.hpp"

#include <algorithm>

#include "core/utils.hpp"
#include "model/endpoint_records.hpp"

namespace agent::measure {
namespace {

void addDistinct(std::vector<double>& set, double v) {
  if (std::find(set.begin(), set.end(), v) == set.end()) set.push_back(v);
}

} // namespace

WifiLinkAggregate CalculateWifiAggregate(const std::vector<WifiLinkData>& readings) {
  WifiLinkAggregate agg;
  // The range lists exist, though empty, even when no reading is used.
  agg.TxRange.emplace();
  agg.RxRange.emplace();
  MinMaxAvg<int64_t> rssi;
  MinMaxAvg<double> tx, rx;
  int64_t used = 0;
  for (const auto& r : readings) {
    if (r.State != kLinkStateOk) continue;
    used++;
    // Name and first access point come from the first usable reading; any later differing MAC sets
    // MultiAP.
    if (agg.SSID.empty()) agg.SSID = r.SSID;
    if (agg.FirstAP.empty()) {
      agg.FirstAP = r.MAC;
    } else if (r.MAC != agg.FirstAP) {
      agg.MultiAP = true;
    }
    rssi.Add(r.RSSI);
    tx.Add(r.Tx);
    rx.Add(r.Rx);
    addDistinct(*agg.TxRange, r.Tx);
    addDistinct(*agg.RxRange, r.Rx);
  }
  if (used == 0) return agg;
  // Averages divide by the readings used, zeros included; integer division truncates toward 0.
  agg.RSSIAvg = rssi.Sum() / used;
  // The accumulator's own minimum and maximum skip zero readings.
  std::tie(agg.RSSIMin, agg.RSSIMax, std::ignore) = rssi.CalcMinMaxAvg();
  agg.TxAvg = RoundFloat(2, tx.Sum() / static_cast<double>(used));
  agg.RxAvg = RoundFloat(2, rx.Sum() / static_cast<double>(used));
  std::tie(agg.TxMin, agg.TxMax, std::ignore) = tx.CalcMinMaxAvg();
  std::tie(agg.RxMin, agg.RxMax, std::ignore) = rx.CalcMinMaxAvg();
  return agg;
}

} // namespace agent::measure
