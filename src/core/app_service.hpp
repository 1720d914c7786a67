#pragma once
// A long-running service and the route registrations that services hand to the web server.
#include <functional>
#include <memory>
#include <string>

#include "core/chan.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace agent {

namespace web {
class RouterGroup; // the "/api" group of the web server
class AuthHandler; // the middleware that checks tokens
} // namespace web

class AppService {
public:
  virtual ~AppService() = default;
  // Blocks until the service has stopped (it watches appCtx), marks wg done itself and returns
  // the reason it stopped early, if any.
  virtual Error Run(WaitGroup& wg, const Context& appCtx) = 0;
};

// Adds one service's routes to the "/api" group.
struct ApiRegistration {
  std::string Name; // for the log
  std::function<void(web::RouterGroup&, web::AuthHandler&)> Func;
};

} // namespace agent
