/*
 * Builds the WebSocket route: a middleware that lets only upgrade requests through, and a handler
 * that attaches an upgrade callback handing the connection to the client manager.
 */
#include "web/socket_routes.hpp"

#include <memory>
#include <string>
#include <utility>

#include "web/socket_client_manager.hpp"
#include "web/ws_connection.hpp"

namespace agent::web {

Middleware SocketUpgradeCheck(Logger log) {
  return [log = std::move(log)](Request& req, Response& res) {
    if (req.IsWebSocketUpgrade()) {
      log.Debug("socket upgraded");
      return true;
    }
    log.Debug("socket upgrade required");
    res.Status(426);
    return false;
  };
}

Handler SocketConnectHandler(SocketClientManager& clients, Logger log) {
  return [&clients, log = std::move(log)](Request& req, Response& res) {
    log.Debug("websocket connection");
    // The client identifier is copied out of the request now, while clients is held by reference,
    // so the manager must outlive every upgraded connection.
    res.upgrade = [&clients, clientId = req.Local("clientId")](std::shared_ptr<WsConnection> c) {
      clients.HandleClient(clientId, std::move(c));
    };
  };
}

void AddSocketRoutes(RouterGroup& api, Middleware auth, SocketClientManager& clients, Logger log) {
  RouterGroup ws = api.Group("/ws");
  ws.Use(SocketUpgradeCheck(log));
  ws.Get("", {std::move(auth)}, SocketConnectHandler(clients, std::move(log)));
}

} // namespace agent::web
