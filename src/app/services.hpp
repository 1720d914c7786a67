#pragma once
// The services the agent runs in each mode, created in a fixed order.
#include <memory>
#include <string>
#include <vector>

#include "core/app_service.hpp"
#include "core/app_state.hpp"
#include "core/result.hpp"

namespace agent {

struct ServiceFactory {
  std::string failMessage; // logged with the error when the constructor fails
  Result<std::shared_ptr<AppService>> (*create)(const AppState&);
};

// The constructors for a mode, in creation order.
std::vector<ServiceFactory> ServiceFactories(const APP_MODE& mode);

} // namespace agent
