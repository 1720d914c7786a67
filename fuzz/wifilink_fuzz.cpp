// Feeds arbitrary text to the Wi-Fi link report reading (iw dev <if> link, optionally followed by
// iw dev <if> info) and encodes the reading as clients receive it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/json_writer.hpp"
#include "fuzz_support.hpp"
#include "model/measurements.hpp"
#include "wifilink/wifi_link_parser.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto re = [] {
    auto set = agent::NewWifiRegexSet();
    if (!set.ok()) std::abort();
    return *set;
  }();
  agent::WifiLinkData link;
  agent::ParseWifiLinkReport(*re, agent::fuzz::AsText(data, size), link);
  if (link.State != "ok" && link.State != "down") std::abort();
  (void)agent::EncodeJson(agent::ToJson(link)).size();
  return 0;
}
