#pragma once
// One-shot iperf3 instances lent to analysers ("dynamic endpoints") and the two API keys that
// guard them. An analyser proves knowledge of an API key with the security key of its owner
// text; it reserves instances on free ports of the dynamic range, runs one test on each and
// releases them. The periodic check removes instances whose test is over, that were released
// or that outlived their duration plus a grace, and ends dynamic processes nobody reserved.
//
// Thread-safe: one lock guards the reserved instances (release flags included), the cached API
// keys and the closed flag. A reservation holds it while it starts its processes; the check
// does not hold it while listing processes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/logger.hpp"
#include "core/result.hpp"
#include "l4server/l4_processes.hpp"
#include "model/endpoint_records.hpp"
#include "model/server_records.hpp"
#include "store/database.hpp"

namespace agent::l4server {

inline constexpr const char* kApiKey1 = "l4ApiKey1";
inline constexpr const char* kApiKey2 = "l4ApiKey2";

// The ports lent to analysers, inclusive.
struct PortRange {
  int64_t First = 50000;
  int64_t Last = 50100;
};

class DynamicEndpoints {
public:
  DynamicEndpoints(std::shared_ptr<Database> kvDb, const L4Processes& procs, Logger log,
                   PortRange ports = {});

  // Passes when the security key is that of owner and one of the API keys. Errors:
  // "missing owner id", "invalid api key".
  Error DoSecurityCheck(const std::string& securityKey, const std::string& owner);

  // Starts count one-shot instances for the owner on the lowest free ports, each for at least
  // 5 seconds. An empty answer when count is 0 or less. Errors: the key check as a validation
  // error; command failures "- insufficient ports available" (nothing started) and
  // "- failed to create required server instances" (instances made so far stay reserved).
  // runCtx bounds the instance starts (the service's life, not a request's).
  Result<std::vector<L4DynamicEndpointInstance>>
  ActiveEPReserve(const Context& runCtx, const L4DynamicEndpointReservation& req);

  // Marks every instance of the owner for release; the next check ends them.
  Error ActiveEPRelease(const L4DynamicEndpointRelease& req);

  // The periodic supervision of the reserved instances.
  void CheckDynamicServers(const Context& ctx);

  // Reloads the API keys from the key-value database; a failure keeps the cached ones.
  void RefreshApiKeys();
  // The named key: cached, regenerated, or made and stored when missing.
  Result<KeyValDbEntry> GetOrGenerateApiKey(const std::string& name, bool regenerate);
  std::vector<KeyValDbEntry> ApiKeys() const;

  // The reserved instances by port.
  std::map<int64_t, L4DynamicEndpointInstance> Reserved() const;

  // Runs fn while no reservation, release or key operation can run (the clearing of an earlier
  // run's instances at start, which must not end instances reserved meanwhile).
  void Exclusive(const std::function<void()>& fn);

  // Refuses reservations from now on; returns once a reservation in progress has finished, so
  // that no instance starts after the caller has ended them all.
  void Close();

private:
  // A reserved instance and the order of its reservation.
  struct Slot {
    L4DynamicEndpointInstance inst;
    uint64_t seq = 0;
  };

  Error securityCheckLocked(const std::string& securityKey, const std::string& owner) const;
  std::optional<KeyValDbEntry> cachedKeyLocked(const std::string& name) const;

  std::shared_ptr<Database> kvDb_;
  const L4Processes& procs_;
  Logger log_;
  PortRange ports_;

  mutable std::mutex dynamicMutex_;        // guards everything below
  std::map<int64_t, Slot> dynamicPortMap_; // port -> reserved instance
  std::vector<KeyValDbEntry> apiKeys_;
  bool closed_ = false;

  // Reservations made so far; an instance's seq is the count after its reservation was
  // recorded. Read without the lock by the check before it lists processes.
  std::atomic<uint64_t> reserveSeq_{0};
};

} // namespace agent::l4server
