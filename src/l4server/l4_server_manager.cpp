/*
 * Runs the test endpoint service. The constructor builds the process helper, the server list and
 * the dynamic endpoints over one pid directory. AddEvents prepares two periodic checks, and Run
 * clears instances left by an earlier run, starts the timers, waits for the app context and then
 * shuts down in a fixed order. checkServers compares the cached server list with the instances in
 * the process list, restarts those on the wrong port or address, starts missing ones and stops
 * those with no configured server. RegisterRoutes exposes configuration, state, dynamic
 * reservations and API keys, and CreateL4ServerManager builds everything and queues the routes,
 * which are added only in mode "rsp".
 */
#include "l4server/l4_server_manager.hpp"

#include "core/logger.hpp"
#include "core/net_utils.hpp"
#include "core/timed_event_manager.hpp"
#include "core/utils.hpp"
#include "l4server/dynamic_endpoints.hpp"
#include "l4server/l4_processes.hpp"
#include "l4server/server_list.hpp"
#include "measure/iperf3_tool.hpp"
#include "store/database_registry.hpp"
#include "store/schemas.hpp"
#include "web/auth_handler.hpp"
#include "web/json_reply.hpp"
#include "web/router.hpp"

namespace agent {
namespace {

using l4server::DynamicEndpoints;
using l4server::EpInstance;
using l4server::L4Processes;
using l4server::ServerList;

constexpr int kStartTimeoutSec = 10;
// How long a stopped server may take to end before its replacement starts on its port.
constexpr auto kRestartWait = std::chrono::seconds(2);
// How long the instances may take to end at shutdown before they are killed.
constexpr auto kStopGrace = std::chrono::seconds(2);

// A zero or negative setting falls back to 5 seconds: periodOf(0) gives 5 s and periodOf(30) gives
// 30 s.
Duration periodOf(int64_t seconds) { return std::chrono::seconds(seconds > 0 ? seconds : 5); }

// Joins with single spaces for the debug log only: {"-s", "-p", "5202"} gives "-s -p 5202".
// Arguments that contain spaces are not quoted.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args)
    out += (out.empty() ? "" : " ") + a;
  return out;
}

class L4ServerManager : public AppService {
public:
  // Members are built in declaration order, so log_ exists before procs_ takes it, and procs_
  // exists before dynamic_ receives a reference to it.
  L4ServerManager(const AppState& state, Logger log, std::string pidDir,
                  std::shared_ptr<Database> db, std::shared_ptr<Database> kvDb)
      : state_(state), log_(std::move(log)), procs_(DefaultProcessRunner(), std::move(pidDir),
                                                    state.Settings.L4Server.ProcessListFlags, log_),
        servers_(std::move(db), state.Settings.L4Server.MaxSecondary, log_),
        dynamic_(std::move(kvDb), procs_, log_) {
    // runCtx_ derives from a fresh Context rather than the app context, so only runCancel_ in Run
    // ends it.
    std::tie(runCtx_, runCancel_) = WithCancel(Context());
  }

  // Must be called before Run, which starts tmMgr_; CreateL4ServerManager calls it after queueing
  // the routes.
  Error AddEvents() {
    tmMgr_ = NewTimedEventHandler("L4_SVR", state_.Settings.DebugLog);
    OnTimedEventHandler check;
    check.Name = "l4_check";
    check.Timer = periodOf(state_.Settings.L4Server.RefreshEndpointSec);
    check.Handler = [this](const Context& ctx) { checkServers(ctx); };
    check.RunOnStart = true;
    if (Error err = tmMgr_->AddEventHandler(std::move(check))) return err;
    OnTimedEventHandler dyn;
    dyn.Name = "l4_dynamic_check";
    dyn.Timer = periodOf(state_.Settings.L4Server.DynamicServerCheckSec);
    dyn.Handler = [this](const Context& ctx) { dynamic_.CheckDynamicServers(ctx); };
    dyn.RunOnStart = true;
    return tmMgr_->AddEventHandler(std::move(dyn));
  }

  Error Run(WaitGroup& wg, const Context& appCtx) override {
    log_.Debug("starting");
    dynamic_.RefreshApiKeys();
    const std::pair<const char*, const char*> keys[] = {
        {l4server::kApiKey1, "unable to get or generate api key 1"},
        {l4server::kApiKey2, "unable to get or generate api key 2"}};
    // A key that cannot be read or generated is only logged; Run carries on without it.
    for (const auto& [name, failure] : keys) {
      auto key = dynamic_.GetOrGenerateApiKey(name, false);
      if (!key)
        log_.Error(failure, {{"error", key.error()}});
      else
        log_.Debug("api key", {{"key", key->Key}});
    }

    // The forced load fills the cached list before the first check reads it.
    servers_.CheckRefreshServerList(true);
    const auto list = servers_.Servers();
    int64_t enabled = 0;
    for (const auto& s : list)
      enabled += s.Disabled ? 0 : 1;
    log_.Debug("initial endpoint count", {{"count", list.size()},
                                          {"maxSecondary", state_.Settings.L4Server.MaxSecondary},
                                          {"enabled", enabled}});

    // Instances of an earlier run of the agent are cleared before the checks start new ones.
    // The routes are served already: reservations wait until the clearing is over.
    dynamic_.Exclusive([this] {
      // Two passes over the process listing, first SIGTERM and then SIGKILL, are followed by
      // StopAll, which also finds instances through their pid files. The pid files are deleted
      // only after that, because fromPidFiles needs them to find servers that the listing missed.
      procs_.TerminateAllL4Endpoints(false);
      procs_.TerminateAllL4Endpoints(true);
      procs_.StopAll(kStopGrace);
      procs_.RemovePidFiles();
    });

    // The timers start only after the clearing, so the first l4_check starts its servers into an
    // emptied pid directory.
    tmMgr_->Start();
    appCtx.Wait();

    // The checks and reservations end first, so that nothing starts an instance after the
    // instances have been ended.
    runCancel_();
    tmMgr_->Stop();
    dynamic_.Close();
    // One SIGTERM pass over the listing, then StopAll adds the instances known only by their pid
    // files and kills what outlives the grace. The pid files stay on disk; the next Run deletes
    // them.
    procs_.TerminateAllL4Endpoints(false);
    procs_.StopAll(kStopGrace);
    log_.Debug("shutdown");
    // The wait group is released only after the instances have been ended, so anything waiting on
    // it sees them gone.
    wg.Done();
    return Error();
  }

  void RegisterRoutes(web::RouterGroup& api, web::AuthHandler& auth);

private:
  void checkServers(const Context& ctx);
  void startServer(const Context& ctx, const L4TestingEndpoint& ep);

  AppState state_;
  Logger log_;
  L4Processes procs_;
  ServerList servers_;
  DynamicEndpoints dynamic_;
  std::unique_ptr<TimedEventManager> tmMgr_;
  Context runCtx_; // bounds instance starts of reservations; ends at shutdown
  CancelFunc runCancel_;
};

// Dynamic instances are left out of the listing, so this check neither matches nor stops them.
// When the listing fails, found stays empty and a start is attempted for every active, enabled
// server.
void L4ServerManager::checkServers(const Context& ctx) {
  log_.Debug("starting server check");
  servers_.CheckRefreshServerList(false);
  l4server::InstanceMap found;
  if (auto listed = procs_.GetProcessList(true, false)) {
    found = std::move(*listed);
  } else {
    log_.Warn("unable to enumerate L4 server instances", {{"error", listed.error()}});
  }
  const auto servers = servers_.Servers();
  log_.Debug("checking L4 servers", {{"standard", servers.size()},
                                     {"active", dynamic_.Reserved().size()},
                                     {"found", found.size()}});

  for (const auto& ep : servers) {
    // On cancellation the loop stops between servers, and the instances still in found are not
    // terminated.
    if (ctx.Done()) return;
    log_.Debug("Checking L4 server", {{"endpointId", ep.Id},
                                      {"port", ep.Port},
                                      {"interface", ep.Interface},
                                      {"enabled", !ep.Disabled}});
    // Each matched instance is removed from found, so whatever remains after the loop has no
    // configured server.
    auto it = found.find(ep.Id);
    if (it != found.end()) {
      EpInstance inst = it->second;
      found.erase(it);
      // A running instance is kept only when its port matches and the server is enabled; a changed
      // port or a disabled server stops it.
      if (inst.Port == ep.Port && !ep.Disabled) {
        std::string wanted;
        // An empty interface leaves wanted empty, which matches an instance started without "-B".
        // When the interface address cannot be read, the comparison is skipped and the running
        // instance is left alone.
        if (!ep.Interface.empty()) {
          BindingAddress b = GetBindingIP(ep.Interface);
          if (b.err) {
            log_.Warn("unable to get interface IP, skipping binding check",
                      {{"endpointId", ep.Id}, {"interface", ep.Interface}, {"error", b.err}});
            continue;
          }
          wanted = b.ip;
        }
        // For example, an interface address A and an instance bound to A leave the instance
        // running. An instance with an empty IP on the same server is stopped and started again
        // bound to A.
        if (inst.IP == wanted) {
          log_.Debug("L4 server found, skipping", {{"endpointId", ep.Id}});
          continue;
        }
        log_.Debug("Stopping running L4 server due to binding mismatch",
                   {{"endpointId", ep.Id}, {"currentIP", inst.IP}, {"desiredIP", wanted}});
      } else {
        log_.Debug("Stopping running L4 server", {{"endpointId", ep.Id},
                                                  {"newPort", ep.Port},
                                                  {"oldPort", inst.Port},
                                                  {"enabled", !ep.Disabled}});
      }
      procs_.TerminateL4Endpoint(inst, false);
      // The old server releases its port (and its pid file) before a new one takes them.
      if (!procs_.WaitEnded(inst, kRestartWait)) procs_.TerminateL4Endpoint(inst, true);
    }
    // A disabled or inactive server is not started, even when its old instance was stopped just
    // above.
    if (ep.Disabled || !ep.Active) continue;
    startServer(ctx, ep);
  }

  // The leftover instances receive only SIGTERM, with no wait and no SIGKILL.
  for (const auto& [id, inst] : found)
    procs_.TerminateL4Endpoint(inst, false);
  if (!found.empty()) log_.Info("terminating unnecessary instances", {{"count", found.size()}});
}

// When the interface address cannot be read, the server is started unbound instead of not at all.
// The pid file name carries the id, interface and port, so ParseProcessList and fromPidFiles can
// read them back.
void L4ServerManager::startServer(const Context& ctx, const L4TestingEndpoint& ep) {
  std::string bind;
  if (!ep.Interface.empty()) {
    BindingAddress b = GetBindingIP(ep.Interface);
    if (b.err) {
      log_.Warn("unable to get interface IP, skipping binding",
                {{"endpointId", ep.Id}, {"interface", ep.Interface}, {"error", b.err}});
    } else {
      bind = b.ip;
    }
  }
  const auto args = measure::Iperf3ServerArgs(
      ep.Port, l4server::PidFilePath(procs_.PidDir(), ep.Id, ep.Interface, ep.Port), bind);
  log_.Debug("ep command args", {{"args", joinArgs(args)}});
  // The start runs under the check's context with a 10-second limit. A failure is logged, and
  // checkServers goes on to the next server.
  CommandOutput out =
      procs_.Runner().ExecCancellableCommandWithTimeout(ctx, kStartTimeoutSec, args);
  if (out.err) {
    log_.Error("unable to start L4 server", {{"error", out.err},
                                             {"endpointId", ep.Id},
                                             {"port", ep.Port},
                                             {"interface", ep.Interface}});
    return;
  }
  log_.Debug("command executed", {{"output", out.output}});
}

// A JSON list that was never filled is written as null.
Json listOrNull(const Json& list) { return list.empty() ? Json(nullptr) : list; }

// Routes fall into three groups: open read-only views, dynamic routes checked by API key, and
// routes that pass through auth.
void L4ServerManager::RegisterRoutes(web::RouterGroup& api, web::AuthHandler& auth) {
  // Read-only views answer without a token.
  web::RouterGroup open = api.Group("/l4server");
  open.Get("/config", [this](web::Request&, web::Response& res) {
    // Answers from the database through GetServers on every call, not from the cached list; the
    // load also rebuilds the port map.
    web::ReplyRecord(res, servers_.GetServers());
  });
  open.Get("/state", [this](web::Request&, web::Response& res) {
    // Lists every instance, dynamic ones included. A failed listing is answered with its error
    // status.
    auto list = procs_.GetProcessList(false, false);
    if (!list) return web::ReplyStatus(res, list.error());
    std::vector<EpInstance> out;
    for (const auto& [id, inst] : *list)
      out.push_back(inst);
    web::ReplyJson(res, ToJson(out));
  });

  // The dynamic routes are guarded by the API key check instead of a token.
  web::RouterGroup dyn = api.Group("/l4server/dynamic");
  // Both owner and key must be non-empty. A failed security check is still answered as a normal
  // record, with Enabled false and the reason text.
  dyn.Get("/enabled", [this](web::Request& req, web::Response& res) {
    const std::string owner = req.Query("owner");
    const std::string key = req.Query("key");
    if (owner.empty() || key.empty())
      return web::ReplyStatus(res, Error::New("missing required parameter(s): owner, key"));
    L4DynamicEndpointConfig cfg;
    Error err = dynamic_.DoSecurityCheck(key, owner);
    cfg.Enabled = !err;
    cfg.Reason = err ? err.Text() : "";
    web::ReplyRecord(res, Result<L4DynamicEndpointConfig>(cfg));
  });
  dyn.Post("/reserve", [this](web::Request& req, web::Response& res) {
    auto body = DecodeJson<L4DynamicEndpointReservation>(req.body);
    if (!body) {
      log_.Debug("l4 dynamic server reservation parse failure", {{"error", body.error()}});
      return web::ReplyDecodeFailure(res, body.error());
    }
    // The reservation is bounded by runCtx_ instead of the request's context; Run cancels runCtx_
    // at shutdown before it ends the instances.
    auto made = dynamic_.ActiveEPReserve(runCtx_, *body);
    if (!made) return web::ReplyStatus(res, made.error());
    web::ReplyJson(res, listOrNull(ToJson(*made)));
  });
  dyn.Post("/release", [this](web::Request& req, web::Response& res) {
    auto body = DecodeJson<L4DynamicEndpointRelease>(req.body);
    if (!body) {
      log_.Debug("l4 dynamic server release parse failure", {{"error", body.error()}});
      return web::ReplyDecodeFailure(res, body.error());
    }
    web::ReplyStatus(res, dynamic_.ActiveEPRelease(*body));
  });

  web::RouterGroup g = api.Group("/l4server");
  // Every route added to g after this passes through auth first.
  g.Use(auth);
  g.Get("/apikey", [this](web::Request&, web::Response& res) {
    web::ReplyJson(res, ToJson(dynamic_.ApiKeys()));
  });
  g.Patch("/apikey", [this](web::Request& req, web::Response& res) {
    const std::string name = req.Query("key");
    if (name.empty()) return web::ReplyStatus(res, Error::New("missing required parameter: key"));
    // Only the two known key names are accepted; anything else gets "invalid key".
    if (name != l4server::kApiKey1 && name != l4server::kApiKey2)
      return web::ReplyStatus(res, Error::New("invalid key"));
    web::ReplyRecord(res, dynamic_.GetOrGenerateApiKey(name, true));
  });
  // DeleteServer refuses the default server's id.
  g.Delete("/:id", [this](web::Request& req, web::Response& res) {
    web::ReplyStatus(res, servers_.DeleteServer(req.Param("id")));
  });
  // The helper writes the decode failure reply itself and returns nullopt, so its callers reply
  // only on success.
  auto decodeServer = [this](const web::Request& req,
                             web::Response& res) -> std::optional<L4TestingEndpoint> {
    auto ep = DecodeJson<L4TestingEndpoint>(req.body);
    if (!ep) {
      log_.Debug("l4 server parse failure", {{"error", ep.error()}});
      web::ReplyDecodeFailure(res, ep.error());
      return std::nullopt;
    }
    return std::move(*ep);
  };
  g.Post("", [this, decodeServer](web::Request& req, web::Response& res) {
    auto ep = decodeServer(req, res);
    if (ep) web::ReplyRecord(res, servers_.AddServer(std::move(*ep)));
  });
  g.Patch("", [this, decodeServer](web::Request& req, web::Response& res) {
    auto ep = decodeServer(req, res);
    if (ep) web::ReplyRecord(res, servers_.UpdateServer(std::move(*ep)));
  });
}

} // namespace

// The steps run in order: pid directory, server database and its migration, then the key-value
// database. Any failure returns before a manager is built.
Result<std::shared_ptr<AppService>> CreateL4ServerManager(const AppState& state) {
  Logger log = GetLogger("L4_SVR");
  auto pidDir = CreateSubDirectory(state.AppDirs.Data, "l4pid");
  if (!pidDir) return Error::Wrap("unable to create l4 server data dir: ", pidDir.error());
  auto db = GetDatabase(state.AppDirs.Data, "server");
  if (!db) return Error::Wrap("unable to get server db ", db.error());
  if (Error err = MigrateServer(**db)) return Error::Wrap("unable to init server db ", err);
  auto kvDb = GetKeyValDatabase(state.AppDirs.Data);
  if (!kvDb) return kvDb.error();

  auto mgr = std::make_shared<L4ServerManager>(state, log, *pidDir, *db, *kvDb);
  // The web server adds the routes when it starts, after every service has been created.
  std::weak_ptr<L4ServerManager> weak = mgr;
  ApiRegistration reg;
  reg.Name = "l4svr";
  reg.Func = [weak, mode = state.Mode](web::RouterGroup& api, web::AuthHandler& auth) {
    auto m = weak.lock();
    if (mode != "rsp" || !m) return;
    m->RegisterRoutes(api, auth);
  };
  if (Error err = state.Channels->QueueApiRegistration(std::move(reg)))
    return Error::Wrap("unable to queue api registration ", err);
  // When AddEvents fails after the registration was queued, that registration's weak pointer
  // expires once mgr is dropped, and no routes are added.
  if (Error err = mgr->AddEvents()) return err;
  return std::shared_ptr<AppService>(mgr);
}

} // namespace agent
