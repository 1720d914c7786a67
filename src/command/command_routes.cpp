// The routes of the command manager under "/api/cmd".
#include <optional>

#include "command/command_manager.hpp"
#include "core/http_answer.hpp"
#include "core/json_writer.hpp"
#include "web/auth_handler.hpp"
#include "web/json_reply.hpp"
#include "web/router.hpp"

namespace agent {

namespace {

// The client identifier that the token check put on the request.
Result<std::string> getClientId(const web::Request& req) {
  // A missing entry gives an error, and every caller answers it with a bare 400 before calling the
  // manager.
  auto it = req.locals.find("clientId");
  if (it == req.locals.end()) return Error::New("no client id in request");
  return it->second;
}

// 500 with {"val": the error's text}.
void replyError(web::Response& res, const Error& err) {
  // Every error ends up here as 500, including not-found errors that the callers have not already
  // mapped to 404.
  res.Send(500, kJsonContentType, EncodeStringValueObject({err.Text()}));
}

// The answer of a start operation: 200 with {"id"}, or 500 with the error.
void replyStarted(web::Response& res, const Result<std::string>& id) {
  // Returning the void call ends the function, so no 200 body is written after an error.
  if (!id) return replyError(res, id.error());
  res.Json(200, EncodeJson(ToJson(CommandStartResult{*id})));
}

// The answer of a start operation through the generic mapping: 200 with {"id"}, 400 for a
// command failure, 500 for any other error.
void replyStartedGeneric(web::Response& res, const Result<std::string>& id) {
  // The status is chosen by web::ReplyStatus from the error itself.
  if (!id) return web::ReplyStatus(res, id.error());
  res.Json(200, EncodeJson(ToJson(CommandStartResult{*id})));
}

} // namespace

// Each handler captures self, a shared_ptr to the manager, so the manager lives at least as long
// as the router holds these handlers.
void CommandManager::registerApi(web::RouterGroup& api, web::AuthHandler& auth) {
  web::RouterGroup g = api.Group("/cmd");
  g.Use(auth);
  auto self = shared_from_this();

  // Decodes a JSON command request; a body that does not decode is answered 400.
  auto decode = [self]<class C>(const web::Request& req, web::Response& res,
                                std::optional<CommandRequest<C>>& out) {
    Error err;
    // The content type must equal the exact string "application/json" as ContentType() returns it;
    // any other value is refused before the body is read.
    if (req.ContentType() != "application/json") {
      err = Error::New("unsupported content type \"" + req.ContentType() + "\"");
    } else if (auto r = DecodeJson<CommandRequest<C>>(req.body)) {
      out = std::move(*r);
      return true;
    } else {
      err = r.error();
    }
    self->log_.Debug("command parse failure", {{"error", err}});
    res.Status(400);
    return false;
  };

  g.Get("", [self](web::Request&, web::Response& res) {
    web::ReplyJson(res, ToJson(self->getRunningCommands()));
  });
  g.Delete("/:id", [self](web::Request& req, web::Response& res) {
    // Cancelling passes ignoreNotFound false, so an unknown id comes back as ErrCommandNotFound
    // and is answered 404; any other error is answered 500.
    Error err = self->completeAndRemoveCommand(req.Param("id"), kCmdCancelled, false);
    if (!err) return res.Status(200);
    if (Is(err, ErrCommandNotFound())) return res.Status(404);
    replyError(res, err);
  });
  g.Post("/:id/unsubscribe", [self](web::Request& req, web::Response& res) {
    auto clientId = getClientId(req);
    if (!clientId) return res.Status(400);
    // Only this client's subscription is removed; an unknown id is answered 404, as in the cancel
    // route.
    Error err = self->unsubscribeCommandForClient(*clientId, req.Param("id"), false);
    if (!err) return res.Status(200);
    if (Is(err, ErrCommandNotFound())) return res.Status(404);
    replyError(res, err);
  });
  g.Post("/ping", [self, decode](web::Request& req, web::Response& res) {
    std::optional<CommandRequest<PingConfig>> body;
    // The body is decoded before the client id is read, so a bad body gets 400 even when the
    // client id is missing.
    if (!decode(req, res, body)) return;
    auto clientId = getClientId(req);
    if (!clientId) return res.Status(400);
    replyStarted(res, self->handlePingCommandRequest(*clientId, body->Limit.LimitType,
                                                     body->Limit.LimitValue, body->Config));
  });

  // In any other mode the function returns here, and the Wi-Fi, endpoint check, load and network
  // test routes are never registered; ping, list, cancel and unsubscribe exist in every mode.
  if (appState_.Mode != "prb") return;

  g.Post("/wifilog", [self, decode](web::Request& req, web::Response& res) {
    std::optional<CommandRequest<WifiLogConfig>> body;
    if (!decode(req, res, body)) return;
    auto clientId = getClientId(req);
    if (!clientId) return res.Status(400);
    replyStarted(res, self->handleWifiLogCommandRequest(*clientId, body->Limit.LimitType,
                                                        body->Limit.LimitValue,
                                                        body->Config.HistoryMinutes));
  });
  g.Post("/wifiscan", [self, decode](web::Request& req, web::Response& res) {
    std::optional<CommandRequest<WifiScanConfig>> body;
    if (!decode(req, res, body)) return;
    auto clientId = getClientId(req);
    if (!clientId) return res.Status(400);
    replyStarted(res, self->handleWifiScanCommandRequest(*clientId, body->Limit.LimitType,
                                                         body->Limit.LimitValue));
  });
  g.Get("/wifiscan", [self](web::Request&, web::Response& res) {
    auto last = self->lastWifiScan();
    // lastWifiScan is empty until a scan result is kept, and 404 is the answer until then.
    if (!last) return res.Status(404);
    res.Json(200, EncodeJson(ToJson(*last)));
  });

  // The endpoint checks answer whatever the check found; start errors go through the generic
  // mapping.
  auto check = [self, decode](bool dynamic) {
    return [self, decode, dynamic](web::Request& req, web::Response& res) {
      std::optional<CommandRequest<EndpointCheckConfig>> body;
      if (!decode(req, res, body)) return;
      if (dynamic) self->log_.Debug("sepcheck", {LogField::Json("val", EncodeJson(ToJson(*body)))});
      auto clientId = getClientId(req);
      if (!clientId) return res.Status(400);
      const auto& c = body->Config;
      // The check runs synchronously inside the manager call, so the request waits until the check
      // has a result or its timeout runs out.
      if (dynamic)
        return web::ReplyRecord(res, self->handleDynamicEndpointCheckCommandRequest(
                                         *clientId, body->Limit.LimitType, body->Limit.LimitValue,
                                         c.EndpointId, c.Iface, c.Timeout));
      web::ReplyRecord(res, self->handleEndpointCheckCommandRequest(
                                *clientId, body->Limit.LimitType, body->Limit.LimitValue,
                                c.EndpointId, c.Iface, c.Timeout));
    };
  };
  g.Post("/epcheck", check(false));
  g.Post("/depcheck", check(true));

  // One handler is registered on both /netload and /loc, so both paths start the same network load
  // command.
  auto load = [self, decode](web::Request& req, web::Response& res) {
    std::optional<CommandRequest<NetworkLoadConfig>> body;
    if (!decode(req, res, body)) return;
    auto clientId = getClientId(req);
    if (!clientId) return res.Status(400);
    replyStartedGeneric(res, self->handleNetworkLoadCommandRequest(*clientId, body->Limit.LimitType,
                                                                   body->Limit.LimitValue,
                                                                   body->Config));
  };
  g.Post("/netload", load);
  g.Post("/loc", load);

  g.Post("/nettest", [self, decode](web::Request& req, web::Response& res) {
    std::optional<CommandRequest<NetworkAnalysisConfig>> body;
    if (!decode(req, res, body)) return;
    auto clientId = getClientId(req);
    // Unlike the other start routes, an empty client id is rejected here with 400 instead of being
    // left to the manager.
    if (!clientId || clientId->empty()) return res.Status(400);
    replyStartedGeneric(res, self->handleSessionTestCommandRequest(*clientId, *body));
  });
  g.Patch("/:id/loc/:locationId", [self](web::Request& req, web::Response& res) {
    auto clientId = getClientId(req);
    if (!clientId) return res.Status(400);
    // An unknown command id is answered 404; a command of the wrong type or without a tracker
    // gives a plain error, which is answered 500.
    Error err =
        self->handleSessionTestLocationUpdate(*clientId, req.Param("id"), req.Param("locationId"));
    if (!err) return res.Status(200);
    if (Is(err, ErrCommandNotFound())) return res.Status(404);
    replyError(res, err);
  });
}

} // namespace agent
