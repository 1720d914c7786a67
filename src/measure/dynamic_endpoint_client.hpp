#pragma once
// The analyser's side of the dynamic-endpoint protocol: asks a test endpoint whether this
// analyser may reserve one-shot iperf3 instances, reserves them and releases them, over HTTPS on
// the endpoint's port 8443. Every request names this agent's run identifier as owner and proves
// knowledge of the endpoint's API key by the derived security key.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "core/result.hpp"
#include "measure/https_client.hpp"
#include "model/endpoint_records.hpp"
#include "model/refdata_records.hpp"

namespace agent::measure {

// Thread-safe; requests are bounded by the HTTPS client's time-out, not by any command.
class DynamicEndpointClient {
public:
  static constexpr int kPort = 8443;

  DynamicEndpointClient(std::shared_ptr<HttpsClient> client, std::string owner, int port = kPort);

  // checkDynamicEndpoint: whether the endpoint accepts reservations from this owner, and why
  // not. An endpoint without an API key gives "missing api key" without a request; a failed
  // request an empty reason; an answer that cannot be read or decoded a reason saying so.
  L4DynamicEndpointConfig Check(const Endpoint& ep) const;

  // Reserves count instances for durationSec seconds. Errors: the encoding, transport
  // ("timeout" for a time-out), reading or decoding error.
  Result<std::vector<L4DynamicEndpointInstance>> Reserve(const Endpoint& ep, int64_t count,
                                                         int64_t durationSec) const;

  // Releases whatever this owner holds on the endpoint; the answer is read and discarded.
  Error Release(const Endpoint& ep) const;

private:
  Result<std::string> url(const Endpoint& ep, const std::string& path) const;

  Logger log_;
  std::shared_ptr<HttpsClient> client_;
  std::string owner_;
  int port_;
};

} // namespace agent::measure
