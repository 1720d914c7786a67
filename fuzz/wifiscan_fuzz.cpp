// Feeds arbitrary text to the reading of the Wi-Fi scan script's output (a JSON array of access
// points) and encodes the result as clients receive it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "command/wifi_scan.hpp"
#include "core/json_writer.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const agent::Logger log = agent::GetLogger("CMDMAN");
  const auto text = agent::fuzz::AsText(data, size);
  auto result = agent::MakeWifiScanResult(text, agent::Error(), "wlan0", log);
  if (!result) std::abort(); // only a cancelled run gives nothing
  if (result->Success) {
    if (!result->Scan) std::abort();
    for (const auto& ap : *result->Scan)
      if (ap.RSSI >= 0) std::abort();
  } else if (result->Scan) {
    std::abort();
  }
  (void)agent::EncodeJson(agent::ToJson(*result)).size();
  return 0;
}
