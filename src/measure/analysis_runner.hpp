#pragma once
// The analysis runner: executes one network analysis for a command. It confirms that the
// endpoint answers, optionally borrows dynamic iperf3 instances from it, then repeats iterations
// of latency and throughput tests (with an optional Wi-Fi capture) until the command's limit is
// reached or the command is cancelled. Each iteration's outcome is handed to the consumer as one
// SessionTestData; progress remarks go to the command's subscribers as "cmdm" messages.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "core/chan.hpp"
#include "core/context.hpp"
#include "core/logger.hpp"
#include "core/process.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "measure/dynamic_endpoint_client.hpp"
#include "measure/https_client.hpp"
#include "measure/l3_runner.hpp"
#include "measure/l4_runner.hpp"
#include "model/endpoint_records.hpp"
#include "model/measurements.hpp"
#include "model/refdata_records.hpp"

namespace agent::measure {

// The input of one run, built by the calling command.
struct AnalysisConfig {
  TestParameters Parameters;
  bool Moving = false;      // copied into every result
  L4SendRecMode L4Mode;     // "receive": throughput tests run in reverse
  std::string Interface;    // empty lets the system choose
  agent::Endpoint Endpoint; // Id, Address, Port and ApiKey are used
  bool UseDynamicEndpoint = false;
  int64_t ConfirmConnectivitySec = 0; // 0 or less skips the connectivity check
  bool AddWifi = false;               // capture the Wi-Fi link during each iteration
  bool IgnoreResult = false;          // traffic only: nothing is handed out
};

// What the runner uses of the command it runs for.
struct AnalysisCommand {
  Context Ctx;           // the command's cancellation
  std::string Id;        // the command identifier
  std::string LimitType; // "count" or "time" stop the run; any other kind never does
  int64_t LimitValue = 0;
  // The subscribed client identifiers, read under the command's subscriber lock.
  std::function<std::vector<std::string>()> Subscribers;
};

// Payload of the "cmdm" socket messages.
struct SessionTestMessage {
  std::string CommandId;
  std::string Message;
  bool Persist = false; // the client should keep showing it
  int64_t When = 0;     // Unix ms
};

// Runs analyses; one runner serves every command and any number of runs at once.
class AnalysisRunner {
public:
  virtual ~AnalysisRunner() = default;
  // Starts the run on a thread of its own and returns at once. The queue holds at most one
  // result: each further result waits until the consumer has taken the previous one, or until
  // the command is cancelled. The queue is closed when the run ends, whatever the reason; a
  // result still in it can be read after that.
  virtual Chan<SessionTestData> Run(const AnalysisCommand& cmd, const AnalysisConfig& cfg) = 0;
};

// Test seams; production uses the defaults.
struct AnalysisRunnerOptions {
  ProcessRunner* Processes = nullptr;  // default: the real runner
  std::shared_ptr<HttpsClient> Client; // default: libcurl with the configured time-out
  int DynamicPort = DynamicEndpointClient::kPort;
};

// Creates the runner with its latency and throughput runners and its HTTPS client. Destroying
// the runner waits for runs still going: their commands must be cancelled first.
Result<std::shared_ptr<AnalysisRunner>> CreateAnalysisRunner(const AppState& state,
                                                             AnalysisRunnerOptions opts = {});

} // namespace agent::measure

namespace agent {
AGENT_DECLARE_RECORD(measure::SessionTestMessage)
} // namespace agent
