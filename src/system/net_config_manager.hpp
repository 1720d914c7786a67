#pragma once
// Network interface configuration: one YAML file per configured interface in the work directory
// "rconf", written from templates. A copy script first copies the current files there and an
// apply script installs and activates them.
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "system/system_records.hpp"

namespace agent {

// The tag that ends every file name and is passed to both scripts.
inline constexpr const char* kNetConfigTag = "torka-rconf";

// The outcome of a change: success; a failure with a message for the client (no error); or a
// failure with one of the fixed errors.
struct NetConfigureResult {
  bool success = false;
  std::string message;
  Error err;
};

// The operations the system manager uses. Implementations are thread-safe.
class NetConfigurator {
public:
  virtual ~NetConfigurator() = default;
  // One entry per configured interface, in select-priority order once that has been built.
  virtual std::vector<ConfigurableInterface> GetNetworkConfig() = 0;
  virtual NetConfigureResult SetNetworkConfig(const ConfigurableInterfaceCommon& update) = 0;
  virtual NetConfigureResult DeleteNetworkConfig(const std::string& name) = 0;
  // The configured interface names, lowest SelectPriority first (built once).
  virtual std::vector<std::string> GetInterfacesBySelectPriority() = 0;
};

// Creates the work directory "rconf" under the data directory (with missing parents); its
// failure is returned.
Result<std::shared_ptr<NetConfigurator>> CreateNetConfigManager(const AppState& state,
                                                                ProcessRunner& runner);

} // namespace agent
