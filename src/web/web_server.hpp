#pragma once
// The web server service: static files of the browser application, the REST API under "/api"
// with every service's registered routes, login and tokens, and the WebSocket clients, on one
// port over HTTPS (a self-signed certificate made on first start) or plain HTTP.
#include <memory>

#include "core/app_service.hpp"
#include "core/app_state.hpp"
#include "core/result.hpp"

namespace agent {

// Creates the web data directory, chooses the port and queues the web server's own routes.
// Errors: "unable to create web data dir: %w", "unable to queue api registration %w".
Result<std::shared_ptr<AppService>> CreateWebServer(const AppState& state);

// The port served for the configured one: below 1024 becomes 8443 with TLS, else 8080; a value
// that is no port at all gives -1, which fails the listener.
int ChooseWebPort(int64_t configured, bool secure);

} // namespace agent
