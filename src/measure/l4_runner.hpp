#pragma once
// The throughput runner: runs iperf3 as a client towards one endpoint, a UDP test and then a
// TCP test as the parameters ask, and reads its JSON report. Tests on the same endpoint are
// spaced by a configured buffer unless they use reserved dynamic instances.
#include <memory>
#include <vector>

#include "core/app_state.hpp"
#include "core/context.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "measure/l3_runner.hpp"
#include "model/endpoint_records.hpp"

namespace agent::measure {

// Input of one throughput run. From Parameters: UDP, UDPDuration, UDPBandwidthMB, TCP,
// TCPDuration, TCPBandwidthMB, L4DSCP; from Endpoint: Id, Address, Port.
struct L4ExecConfig : L3ExecConfig {
  bool Receiver = false;                            // the analyser receives (iperf3 -R)
  std::vector<L4DynamicEndpointInstance> DynamicEP; // reserved instances, in order of use
};

// Output of one run; a test that did not run is all zero.
struct L4ResultGroup {
  L4Result UDP;
  L4Result TCP;
};

// Runs throughput tests. Thread-safe: runs of several commands may share one runner.
class L4Runner {
public:
  virtual ~L4Runner() = default;
  // Blocks for the length of the tests; cancelling ctx kills the running iperf3, ends a buffer
  // wait, and leaves the tests not yet done all zero.
  virtual L4ResultGroup Run(const Context& ctx, const L4ExecConfig& cfg) = 0;
};

// A runner over the settings section "analysis"/"l4", corrected with a warning where a value is
// out of range. The process runner must outlive the returned runner.
Result<std::shared_ptr<L4Runner>> CreateL4Runner(const AppState& state,
                                                 ProcessRunner& runner = DefaultProcessRunner());

} // namespace agent::measure
