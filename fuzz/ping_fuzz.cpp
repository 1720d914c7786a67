// Feeds arbitrary text to the reading of ping's output (summary, round-trip line and the reply
// lines the jitter comes from) and encodes the figures as they are sent to clients.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/json_writer.hpp"
#include "fuzz_support.hpp"
#include "measure/l3_runner.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = agent::measure::ParsePingOutput(agent::fuzz::AsText(data, size));
  if (!parsed.ok()) {
    (void)parsed.error().Text().size();
    return 0;
  }
  const agent::L3ResultData& d = *parsed;
  for (double v : {d.Avg, d.Min, d.Max, d.Mdev, d.Jitter})
    if (!std::isfinite(v) || v < 0) std::abort();
  (void)agent::EncodeJson(agent::ToJson(d)).size();
  return 0;
}
