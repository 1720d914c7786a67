/*
 * Builds and runs the web server service. CreateWebServer makes the web data directory, picks the
 * port and queues a "security" registration whose closure holds the Shared record. Run later fills
 * Shared's auth before it drains the registration channel, so that closure sees loaded credentials
 * when it is called. Run then collects the queued routes into the router, starts a thread that
 * feeds socket messages to the client manager, and serves until the listener ends or the
 * application context is cancelled. The socket clients are reset on each of those exit paths.
 */
#include "web/web_server.hpp"

#include <thread>

#include "core/fs_utils.hpp"
#include "core/logger.hpp"
#include "core/utils.hpp"
#include "web/auth_handler.hpp"
#include "web/auth_routes.hpp"
#include "web/certs.hpp"
#include "web/http_server.hpp"
#include "web/router.hpp"
#include "web/socket_client_manager.hpp"
#include "web/socket_routes.hpp"
#include "web/static_files.hpp"
#include "web/user_auth.hpp"

namespace agent {

namespace {

// State that the "security" registration needs once Run has loaded the credentials.
struct Shared {
  // Null until run assigns it; the security closure dereferences it only from run's registration
  // loop, which comes after that assignment.
  std::shared_ptr<web::AuthData> auth;
  std::shared_ptr<web::SocketClientManager> clients;
};

class WebServer : public AppService {
public:
  WebServer(AppState state, Logger log, std::string dataDir, int port,
            std::shared_ptr<Shared> shared)
      : state_(std::move(state)), log_(std::move(log)), dataDir_(std::move(dataDir)), port_(port),
        shared_(std::move(shared)) {}

  ~WebServer() override {
    // The message processing ends when the global queue is closed at the end of the run.
    if (processor_.joinable()) processor_.join();
  }

  // wg.Done is called once run returns, whether it failed or not.
  Error Run(WaitGroup& wg, const Context& appCtx) override {
    Error err = run(appCtx);
    wg.Done();
    return err;
  }

private:
  Error run(const Context& appCtx) {
    const bool secure = state_.Settings.Web.Secure;
    log_.Debug("starting");
    const std::string certFile = JoinPath(dataDir_, "server.crt");
    const std::string keyFile = JoinPath(dataDir_, "server.key");
    if (secure) {
      log_.Debug("checking certs");
      if (Error err = web::generateCertsIfMissing(certFile, keyFile, log_)) return err;
    }
    // Must precede the registration loop, because the security registration passes this pointer to
    // the auth routes.
    shared_->auth = web::AuthData::getAuthenticationData(dataDir_, state_.Settings.Web, log_);

    web::StaticFiles files(state_.AppDirs.Web);
    web::Router router;
    web::RouterGroup api = router.Group("/api");
    // The handler takes the signing key of the data loaded just above.
    web::AuthHandler authHandler(shared_->auth->SigningKey(), log_);

    log_.Debug("accepting handler registrations");
    auto registrations = state_.Channels->GetApiRegistrationChannelReader();
    // The loop ends when Recv yields nothing; a registration without Func is logged but adds no
    // routes.
    while (auto reg = registrations.Recv()) {
      log_.Debugf("registering api handler {}", reg->Name);
      if (reg->Func) reg->Func(api, authHandler);
    }
    // The full route table at debug level: what an operator (or a test) can check against what
    // this mode should serve.
    for (const auto& route : router.Routes())
      log_.Debug("route registered", {{"route", route}});

    // The thread holds its own copy of the client manager pointer and outlives run; the destructor
    // joins it.
    processor_ = std::thread(
        [clients = shared_->clients, queue = state_.Channels->GetSocketMessageChannelReader()] {
          clients->ProcessSocketMessages(queue);
        });

    log_.Debug("starting web server", {{"port", port_}, {"secure", secure}});
    web::ServerOptions options;
    options.port = port_;
    options.secure = secure;
    options.certFile = certFile;
    options.keyFile = keyFile;
    // A port of -1 from ChooseWebPort fails here with the configured value, e.g. 70000 gives
    // "listen tcp4: address 70000: invalid port". The handlers capture files and router by
    // reference; server is declared after them, so it is destroyed first.
    auto server =
        port_ < 0
            ? Result<std::unique_ptr<web::HttpServer>>(
                  Error::New("listen tcp4: address " + std::to_string(state_.Settings.Web.Port) +
                             ": invalid port"))
            : web::ListenHttp(
                  options,
                  [&files, &router](web::Request& req, web::Response& res) {
                    web::HandleRequest(files, router, req, res);
                  },
                  // Static files come first for GET and HEAD anyway: those already in memory
                  // are answered on the network threads.
                  [&files](const web::Request& req, web::Response& res) {
                    return files.ServeCached(req, res);
                  });
    if (!server.ok()) {
      Error err = Error::Wrap(secure ? "unable to start secure web server: "
                                     : "unable to start web server: ",
                              server.error());
      log_.Error("server error", {{"error", err}});
      shared_->clients->Reset();
      return err;
    }

    // Capacity 1 lets the listener's TrySend complete even when nobody receives after
    // cancellation.
    Chan<Error> ended(1);
    std::thread listener([&] { ended.TrySend((*server)->Serve()); });
    Error result;
    Error served;
    // Value means Serve returned first. Otherwise the context was cancelled: after Shutdown,
    // Serve's result lands in the buffer unread, and run returns an empty Error.
    if (ended.Recv(appCtx, served) == RecvStatus::Value) {
      log_.Error("server error", {{"error", served}});
      shared_->clients->Reset();
      result = served;
    } else {
      (*server)->Shutdown();
      log_.Debug("shutdown");
      // Closing the WebSocket clients lets the engine finish its last connections.
      shared_->clients->Reset();
    }
    // Joined before returning because the listener captures ended and server by reference.
    listener.join();
    return result;
  }

  AppState state_;
  Logger log_;
  std::string dataDir_;
  int port_;
  std::shared_ptr<Shared> shared_;
  std::thread processor_;
};

} // namespace

// Examples: 0, a negative value or 443 gives 8443 with TLS or 8080 without; 8000 stays 8000; 70000
// gives -1.
int ChooseWebPort(int64_t configured, bool secure) {
  if (configured < 1024) return secure ? 8443 : 8080;
  return configured > 65535 ? -1 : static_cast<int>(configured);
}

Result<std::shared_ptr<AppService>> CreateWebServer(const AppState& state) {
  Logger log = GetLogger("WEB");
  auto dataDir = CreateSubDirectory(state.AppDirs.Data, "web");
  if (!dataDir.ok()) return Error::Wrap("unable to create web data dir: ", dataDir.error());
  const int port = ChooseWebPort(state.Settings.Web.Port, state.Settings.Web.Secure);

  auto shared = std::make_shared<Shared>();
  const auto& debug = state.Settings.DebugLog;
  shared->clients = std::make_shared<web::SocketClientManager>(
      state.Distributors.SocketClients, true, GetLogger("SOCKET"), debug.Override && !debug.Socket);

  ApiRegistration security;
  security.Name = "security";
  // The closure shares ownership of Shared with the service, so the record lives as long as either
  // of them.
  security.Func = [shared, mode = state.Mode, log](web::RouterGroup& api,
                                                   web::AuthHandler& authHandler) {
    web::AddAuthRoutes(api, authHandler, shared->auth, mode, log);
    web::AddSocketRoutes(api, authHandler, *shared->clients, log);
  };
  if (Error err = state.Channels->QueueApiRegistration(std::move(security)))
    return Error::Wrap("unable to queue api registration ", err);

  return std::shared_ptr<AppService>(
      std::make_shared<WebServer>(state, log, *dataDir, port, std::move(shared)));
}

} // namespace agent
