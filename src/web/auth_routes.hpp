#pragma once
// The web server's own routes under "/api": login, token refresh and change of credentials.
#include <memory>
#include <string>

#include "core/logger.hpp"
#include "core/settings.hpp"
#include "web/auth_handler.hpp"
#include "web/router.hpp"
#include "web/user_auth.hpp"

namespace agent::web {

// Adds POST "user/login" (no token), POST "user/token" and POST "user/creds" (both behind the
// authentication handler) to the group. Tokens carry mode as "mode"; log is the web server's.
void AddAuthRoutes(RouterGroup& api, const AuthHandler& authHandler, std::shared_ptr<AuthData> auth,
                   APP_MODE mode, Logger log);

} // namespace agent::web
