#pragma once
// The WebSocket route "/api/ws": an upgrade check for every request to "ws" or below, then the
// authentication handler, then the upgrade that hands the connection to the socket client
// manager under the request's client identifier.
#include "core/logger.hpp"
#include "web/http.hpp"
#include "web/router.hpp"

namespace agent::web {

class SocketClientManager;

// Lets WebSocket upgrade requests pass ("socket upgraded"); answers anything else 426
// ("socket upgrade required").
Middleware SocketUpgradeCheck(Logger log);

// Upgrades the connection and serves it with clients.HandleClient for the request's "clientId".
// clients must outlive every connection it serves.
Handler SocketConnectHandler(SocketClientManager& clients, Logger log);

// Adds the group "ws" with the upgrade check and its GET route behind auth to the "/api" group.
void AddSocketRoutes(RouterGroup& api, Middleware auth, SocketClientManager& clients, Logger log);

} // namespace agent::web
