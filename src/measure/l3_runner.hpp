#pragma once
// The latency runner: runs the system ping towards one endpoint for a number of seconds and
// reads round-trip figures, loss and jitter from its text output.
#include <memory>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/context.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "model/measurements.hpp"
#include "model/refdata_records.hpp"

namespace agent::measure {

// Input of one latency test.
struct L3ExecConfig {
  TestParameters Parameters; // Latency, LatencyDuration and L3TOS are used
  std::string Interface;     // interface to send from; empty lets the system choose
  agent::Endpoint Endpoint;  // Address is used
  bool IgnoreResult = false; // the caller does not use the figures
};

// Runs latency tests. Run keeps no state between calls: any number may run at once.
class L3Runner {
public:
  virtual ~L3Runner() = default;
  // Blocks for the length of the test; cancelling ctx kills ping and gives an all-zero result.
  virtual L3Result Run(const Context& ctx, const L3ExecConfig& cfg) = 0;
};

// A runner over the settings section "analysis"/"l3", corrected (with a warning each) where a
// value is 0 or less. The process runner must outlive the returned runner.
Result<std::shared_ptr<L3Runner>> CreateL3Runner(const AppState& state,
                                                 ProcessRunner& runner = DefaultProcessRunner());

// The ping command line of one test, with the corrected settings applied.
std::vector<std::string> L3CommandArgs(const L3Settings& defaults, const L3ExecConfig& cfg);

// Reads the figures from ping's output: the summary lines, the round-trip line when present, and
// the jitter from the reply times. Errors: "result data invalid" when there is no summary,
// "data extraction failed: <cause>" on an unexpected failure.
Result<L3ResultData> ParsePingOutput(std::string_view output);

} // namespace agent::measure
