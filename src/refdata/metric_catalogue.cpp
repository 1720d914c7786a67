/*
 * Holds a fixed catalogue of twelve metric sources, looks a source up by name, and estimates how
 * long a test run lasts from its parameters.
 */
#include "refdata/metric_catalogue.hpp"

#include <algorithm>
#include <cmath>

namespace agent {

const std::vector<MetricSource>& MetricSources() {
  // The initializers are positional in MetricSource member order, so reordering the struct's
  // members would silently move these values into other fields.
  static const std::vector<MetricSource> sources = {
      {"l3Jitter", 50, "ms", "Jitter (L3)", true, "l3", "l3Jitter", "ssid_chart", ""},
      {"l4Jitter", 50, "ms", "Jitter (L4)", true, "udp", "udpJitter", "ssid_chart", ""},
      {"latencyMax", 150, "ms", "Latency (max)", true, "l3", "l3Max", "network_ping", ""},
      {"latencyAvg", 50, "ms", "Latency (avg)", true, "l3", "l3Avg", "network_ping", ""},
      {"l3PacketLoss", 2, "%", "Packet Loss (L3)", true, "l3", "l3LostPct", "alt_route",
       "rotate-90"},
      {"l4PacketLoss", 2, "%", "Packet Loss (L4)", true, "udp", "udpLostPct", "alt_route",
       "rotate-90"},
      {"rssiAvg", -65, "dBm", "Avg RSSI", false, "wlink", "rssiAvg", "wifi", ""},
      {"rssiMin", -75, "dBm", "Min RSSI", false, "wlink", "rssiMin", "wifi_2_bar", ""},
      {"tcpMb", 10, "Mbps", "TCP Throughput", false, "tcp", "tcpBdw", "speed", ""},
      {"udpMb", 10, "Mbps", "UDP Throughput", false, "udp", "udpBdw", "speed", ""},
      {"tcpPct", 90, "%", "TCP Bandwidth Pct", false, "tcp", "tcpPct", "fa-solid fa-chart-line",
       ""},
      {"udpPct", 90, "%", "UDP Bandwidth Pct", false, "udp", "udpPct", "fa-solid fa-chart-line",
       ""},
  };
  return sources;
}

std::optional<MetricSource> FindMetricSource(const std::string& name) {
  // A linear scan that returns a copy of the first match. The names in the table are distinct, and
  // an unknown or empty name gives nullopt.
  for (const auto& s : MetricSources())
    if (s.Name == name) return s;
  return std::nullopt;
}

int64_t EstimateDurationSec(const TestParameters& p, int64_t intervalBufferMs) {
  // A disabled test counts as 0 seconds, whatever duration it carries.
  const int64_t latency = p.Latency ? p.LatencyDuration : 0;
  const int64_t tcp = p.TCP ? p.TCPDuration : 0;
  const int64_t udp = p.UDP ? p.UDPDuration : 0;
  int64_t l4 = 0;
  // The combined L4 time exists only when both TCP and UDP run. For example, tcp 10 and udp 5 with
  // a 500 ms buffer give ceil(15500 / 1000) = 16 seconds.
  if (tcp > 0 && udp > 0)
    l4 = static_cast<int64_t>(std::ceil(
        (static_cast<double>(tcp + udp) * 1000 + static_cast<double>(intervalBufferMs)) / 1000));
  // With latency 10 and the case above, the sequential result is 10 + 16 = 26. Otherwise the
  // longest of max(10, 16, 10, 5) = 16 wins.
  if (p.LatencySequential) return latency + l4;
  return std::max({latency, l4, tcp, udp});
}

} // namespace agent
