#pragma once
// The request and response records that route handlers see. They hold no network types, so that
// handlers and middleware build without the HTTP engine's headers.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"

namespace agent::web {

class WsConnection;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;        // the form field name
  std::string fileName;    // the file name as sent by the client; empty for plain fields
  std::string contentType; // the part's content type, if any
  std::string data;
};

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // the request target as received, query included
  std::string path;        // the percent-decoded path, without the query
  std::string rawQuery;    // the text after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers; // in the order received
  std::string body;
  std::string remoteAddress; // "ip:port" of the peer
  bool secure = false;       // received over TLS

  // Filled by the router.
  std::map<std::string, std::string> params; // ":name" path parameters, decoded
  std::map<std::string, std::string> locals; // request-local values, e.g. "clientId"

  // The path as received, still percent-encoded and without the query; req.path when the
  // target is not in origin form (tests build requests without a target).
  std::string RawPath() const;
  // The first header of that name (names compare without regard to letter case); "" if none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first query parameter of that name, percent-decoded ("+" is a space); "" if none.
  std::string Query(std::string_view name) const;
  std::string Param(std::string_view name) const;
  std::string Local(std::string_view name) const;
  // The media type of the body without parameters, lower case ("application/json").
  std::string ContentType() const;
  // True for a WebSocket upgrade request (Connection: upgrade, Upgrade: websocket).
  bool IsWebSocketUpgrade() const;
  // The parts of a multipart/form-data body, in body order. Errors: not multipart/form-data,
  // no boundary parameter, or a body without its delimiters or part headers.
  Result<std::vector<FormPart>> MultipartForm() const;
};

// Serves a connection that a handler upgraded to a WebSocket; runs for the life of the
// connection on a thread that may block.
using WsSession = std::function<void(std::shared_ptr<WsConnection>)>;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string filePath; // when set, the body is this file's content (static files)
  WsSession upgrade;    // when set, the engine upgrades the connection and runs this
  // Runs once the answer has been written, or its writing has failed (e.g. to remove a file
  // that was sent).
  std::function<void()> afterSend;

  void SetHeader(std::string name, std::string value);
  // Body with a content type.
  void Send(int status, std::string contentType, std::string body);
  // JSON text (already encoded) as application/json.
  void Json(int status, std::string json);
  // Plain text as text/plain; charset=utf-8.
  void Text(int status, std::string text);
  // The status text ("OK", "Bad Request", ...) as a plain-text body.
  void Status(int status);
};

// Decodes "%XX" escapes (and "+" as a space when plusAsSpace); an incomplete or non-hex escape
// is kept as it stands, as browsers and most servers do.
std::string PercentDecode(std::string_view text, bool plusAsSpace);

// The reason phrase of a status code ("Not Found").
std::string_view StatusText(int status);

// A route handler. A handler that throws is answered 500 with the exception's text.
using Handler = std::function<void(Request&, Response&)>;
// Middleware runs before the handler; it returns false when it has answered the request itself.
using Middleware = std::function<bool(Request&, Response&)>;

} // namespace agent::web
