// Feeds arbitrary text to the reading of iperf3 -J client reports: TCP and UDP figures, the
// report's error and the failure text of a run, with and without a requested rate.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/json_writer.hpp"
#include "fuzz_support.hpp"
#include "measure/iperf3_tool.hpp"

namespace {

void check(const agent::Result<agent::L4ResultData>& r) {
  if (!r.ok()) {
    (void)r.error().Text().size();
    return;
  }
  (void)agent::EncodeJson(agent::ToJson(*r)).size();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const agent::Logger log = agent::GetLogger("L4RUN");
  static const agent::Error exitErr = agent::Error::New("exit status 1");
  const auto text = agent::fuzz::AsText(data, size);
  for (int64_t rate : {int64_t{0}, int64_t{100}}) {
    check(agent::measure::ParseTcpReport(text, rate));
    check(agent::measure::ParseUdpReport(text, rate));
  }
  (void)agent::measure::Iperf3ReportError(text).size();
  (void)agent::measure::Iperf3ErrorText(text, agent::Error(), log).size();
  (void)agent::measure::Iperf3ErrorText(text, exitErr, log).size();
  return 0;
}
