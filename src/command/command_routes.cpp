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
  auto it = req.locals.find("clientId");
  if (it == req.locals.end()) return Error::New("no client id in request");
  return it->second;
}

// 500 with {"val": the error's text}.
void replyError(web::Response& res, const Error& err) {
  res.Send(500, kJsonContentType, EncodeStringValueObject({err.Text()}));
}

// The answer of a start operation: 200 with {"id"}, or 500 with the error.
void replyStarted(web::Response& res, const Result<std::string>& id) {
  if (!id) return replyError(res, id.error());
  res.Json(200, EncodeJson(ToJson(CommandStartResult{*id})));
}

// The start operations of the command kinds that this build does not run yet.
Error notImplemented(const std::string& what) { return Error::New("not implemented: " + what); }

} // namespace

void CommandManager::registerApi(web::RouterGroup& api, web::AuthHandler& auth) {
  web::RouterGroup g = api.Group("/cmd");
  g.Use(auth);
  auto self = shared_from_this();

  // Decodes a JSON command request; a body that does not decode is answered 400.
  auto decode = [self]<class C>(const web::Request& req, web::Response& res,
                                std::optional<CommandRequest<C>>& out) {
    Error err;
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
    Error err = self->completeAndRemoveCommand(req.Param("id"), kCmdCancelled, false);
    if (!err) return res.Status(200);
    if (Is(err, ErrCommandNotFound())) return res.Status(404);
    replyError(res, err);
  });
  g.Post("/:id/unsubscribe", [self](web::Request& req, web::Response& res) {
    auto clientId = getClientId(req);
    if (!clientId) return res.Status(400);
    Error err = self->unsubscribeCommandForClient(*clientId, req.Param("id"), false);
    if (!err) return res.Status(200);
    if (Is(err, ErrCommandNotFound())) return res.Status(404);
    replyError(res, err);
  });
  g.Post("/ping", [self, decode](web::Request& req, web::Response& res) {
    std::optional<CommandRequest<PingConfig>> body;
    if (!decode(req, res, body)) return;
    auto clientId = getClientId(req);
    if (!clientId) return res.Status(400);
    replyStarted(res, self->handlePingCommandRequest(*clientId, body->Limit.LimitType,
                                                     body->Limit.LimitValue, body->Config));
  });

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
    if (!last) return res.Status(404);
    res.Json(200, EncodeJson(ToJson(*last)));
  });

  // Routes of command kinds this build does not run yet: they check the request as they will
  // and then answer 500 with a "not implemented" text.
  auto pending = [decode](const std::string& what, bool needClientId) {
    return [decode, what, needClientId](web::Request& req, web::Response& res) {
      std::optional<CommandRequest<WifiScanConfig>> body; // only the JSON form is checked
      if (!decode(req, res, body)) return;
      auto clientId = getClientId(req);
      if (!clientId || (needClientId && clientId->empty())) return res.Status(400);
      web::ReplyStatus(res, notImplemented(what));
    };
  };
  g.Post("/epcheck", pending("endpoint check", false));
  g.Post("/depcheck", pending("dynamic endpoint check", false));
  g.Post("/netload", pending("network load", false));
  g.Post("/loc", pending("network load", false));
  g.Post("/nettest", pending("network test", true));
  g.Patch("/:id/loc/:locationId", [](web::Request& req, web::Response& res) {
    if (!getClientId(req)) return res.Status(400);
    replyError(res, notImplemented("location update"));
  });
}

} // namespace agent
