/*
 * Provides HTTP request and response helpers: case-insensitive header lookup, query and percent
 * decoding, content type parsing, WebSocket upgrade detection and multipart/form-data parsing. The
 * response setters all funnel into Send. parseHeaderValue splits header parameters; it serves both
 * the boundary lookup in MultipartForm and each part's Content-Disposition in parseMultipart.
 * Parsing works on string_views over the request's own strings and copies only the values it
 * returns.
 */
#include "web/http.hpp"

#include <algorithm>
#include <cctype>

namespace agent::web {
namespace {

// The cast to unsigned char keeps bytes above 127, which are negative as char, from reaching
// std::tolower as out-of-range values.
char lowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerChar(x) == lowerChar(y);
         });
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = lowerChar(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A header value of the form `value; name=token; name="quoted \" string"`: the leading value and
// the parameters with lower-case names. Malformed parameters are skipped.
struct HeaderValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  std::string Param(std::string_view name) const {
    for (const auto& [n, v] : params)
      if (n == name) return v;
    return "";
  }
};

HeaderValue parseHeaderValue(std::string_view text) {
  HeaderValue out;
  size_t semi = text.find(';');
  out.value = std::string(trim(text.substr(0, semi)));
  // With no ';', i starts at the end and the loop never runs, so "text/plain" gives the value
  // "text/plain" and no parameters.
  size_t i = semi == std::string_view::npos ? text.size() : semi + 1;
  while (i < text.size()) {
    size_t eq = text.find('=', i);
    size_t nextSemi = text.find(';', i);
    // No '=' at all, or a '=' beyond the next ';', means the parameter has no value: "a; flag;
    // b=1" skips "flag" and keeps b.
    if (eq == std::string_view::npos || (nextSemi != std::string_view::npos && nextSemi < eq)) {
      // A parameter without a value: skip it.
      if (nextSemi == std::string_view::npos) break;
      i = nextSemi + 1;
      continue;
    }
    std::string name = toLower(trim(text.substr(i, eq - i)));
    size_t v = eq + 1;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t'))
      v++;
    std::string value;
    if (v < text.size() && text[v] == '"') {
      v++;
      while (v < text.size() && text[v] != '"') {
        // A backslash takes the next character literally, so "a\"b" yields a"b; a backslash at the
        // very end is kept as is.
        if (text[v] == '\\' && v + 1 < text.size()) v++;
        value += text[v++];
      }
      if (v < text.size()) v++; // the closing quote
      // Anything between the closing quote and the next ';' is ignored.
      size_t end = text.find(';', v);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else {
      size_t end = text.find(';', v);
      value = std::string(trim(text.substr(v, end == std::string_view::npos ? end : end - v)));
      i = end == std::string_view::npos ? text.size() : end + 1;
    }
    // A parameter with an empty name, as in "; =x", is dropped; duplicates are kept, but Param
    // returns the first.
    if (!name.empty()) out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// Splits a multipart/form-data body at its delimiters ("--" boundary at the start or after a
// CRLF). Part data is taken byte for byte between the blank line after its headers and the CRLF
// that precedes the next delimiter, so binary content and CRLFs inside it survive.
Result<std::vector<FormPart>> parseMultipart(std::string_view body, const std::string& boundary) {
  const std::string dashBoundary = "--" + boundary;
  const std::string delimiter = "\r\n" + dashBoundary;
  size_t pos;
  // The body may open with the boundary itself; otherwise any preamble is skipped up to the first
  // CRLF-prefixed delimiter.
  if (body.substr(0, dashBoundary.size()) == dashBoundary) {
    pos = dashBoundary.size();
  } else {
    size_t first = body.find(delimiter); // after a preamble
    if (first == std::string_view::npos) return Error::New("multipart: no opening boundary");
    pos = first + delimiter.size();
  }

  std::vector<FormPart> parts;
  for (;;) {
    // After each delimiter, "--" ends the body; otherwise optional spaces or tabs and then CRLF
    // must follow.
    if (body.substr(pos, 2) == "--") return parts; // the closing delimiter; the epilogue is ignored
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t'))
      pos++;
    if (body.substr(pos, 2) != "\r\n") return Error::New("multipart: malformed boundary line");
    pos += 2;

    size_t contentStart;
    std::string_view headerBlock;
    // A CRLF right after the boundary line means an empty header block, so the content starts
    // immediately after it.
    if (body.substr(pos, 2) == "\r\n") {
      contentStart = pos + 2; // a part without headers
    } else {
      size_t end = body.find("\r\n\r\n", pos);
      if (end == std::string_view::npos) return Error::New("multipart: unterminated part headers");
      headerBlock = body.substr(pos, end - pos);
      contentStart = end + 4;
    }
    // The CRLF before the delimiter belongs to the delimiter, so part data ends without it:
    // "abc\r\n--B" gives "abc".
    size_t next = body.find(delimiter, contentStart);
    if (next == std::string_view::npos) return Error::New("multipart: missing closing boundary");

    FormPart part;
    part.data = std::string(body.substr(contentStart, next - contentStart));
    size_t line = 0;
    // Using <= lets the last header line, which has no trailing CRLF, be processed; lines without
    // a colon are ignored.
    while (line <= headerBlock.size()) {
      size_t eol = headerBlock.find("\r\n", line);
      if (eol == std::string_view::npos) eol = headerBlock.size();
      std::string_view h = headerBlock.substr(line, eol - line);
      line = eol + 2;
      size_t colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = trim(h.substr(0, colon));
      std::string_view value = trim(h.substr(colon + 1));
      // Content-Disposition supplies the form field name and file name; Content-Type is kept raw,
      // parameters included.
      if (equalsFold(name, "Content-Disposition")) {
        HeaderValue disposition = parseHeaderValue(value);
        part.name = disposition.Param("name");
        part.fileName = disposition.Param("filename");
      } else if (equalsFold(name, "Content-Type")) {
        part.contentType = std::string(value);
      }
    }
    parts.push_back(std::move(part));
    // pos lands just after the boundary, where the next round checks for "--" or CRLF again.
    pos = next + delimiter.size();
  }
}

} // namespace

std::string PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // A '%' needs two following characters: "%41" decodes to "A", while "%4" at the end or "%zz"
    // is copied literally.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // With plusAsSpace, "a+b" becomes "a b", while an encoded "%2B" still yields '+'.
    out += (plusAsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

// ---- Request ----

std::string Request::RawPath() const {
  // An empty target or one not starting with '/' falls back to path; otherwise the still-encoded
  // target up to '?' is returned.
  if (target.empty() || target.front() != '/') return path;
  return target.substr(0, target.find('?'));
}

std::string Request::Header(std::string_view name) const {
  // The first header whose name matches case-insensitively wins; a missing header gives an empty
  // string, the same as an empty value, which HasHeader tells apart.
  for (const auto& [n, v] : headers)
    if (equalsFold(n, name)) return v;
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsFold(h.first, name); });
}

std::string Request::Query(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Names and values are both percent-decoded with '+' as space; the first matching pair wins,
    // and "a" without '=' gives an empty value.
    if (PercentDecode(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
  }
  return "";
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? "" : it->second;
}

std::string Request::Local(std::string_view name) const {
  auto it = locals.find(std::string(name));
  return it == locals.end() ? "" : it->second;
}

std::string Request::ContentType() const {
  std::string full = Header("Content-Type");
  std::string_view ct = full;
  // For example, "Multipart/Form-Data; boundary=x" gives "multipart/form-data".
  return toLower(trim(ct.substr(0, ct.find(';'))));
}

bool Request::IsWebSocketUpgrade() const {
  bool connectionUpgrade = false;
  for (const auto& [n, v] : headers) {
    if (!equalsFold(n, "Connection")) continue;
    std::string_view tokens = v;
    // Every Connection header is scanned, and its comma-separated tokens are compared
    // case-insensitively, so "keep-alive, Upgrade" counts.
    while (!tokens.empty() && !connectionUpgrade) {
      size_t comma = tokens.find(',');
      connectionUpgrade = equalsFold(trim(tokens.substr(0, comma)), "upgrade");
      tokens = comma == std::string_view::npos ? std::string_view{} : tokens.substr(comma + 1);
    }
  }
  std::string upgrade = Header("Upgrade");
  return connectionUpgrade && equalsFold(trim(upgrade), "websocket");
}

Result<std::vector<FormPart>> Request::MultipartForm() const {
  if (ContentType() != "multipart/form-data")
    return Error::New("request content type is not multipart/form-data");
  // The boundary is read from the raw header, so a quoted boundary is unquoted by
  // parseHeaderValue.
  std::string boundary = parseHeaderValue(Header("Content-Type")).Param("boundary");
  if (boundary.empty()) return Error::New("multipart: boundary not found");
  return parseMultipart(body, boundary);
}

// ---- Response ----

void Response::SetHeader(std::string name, std::string value) {
  auto same = [&](const auto& h) { return equalsFold(h.first, name); };
  auto it = std::find_if(headers.begin(), headers.end(), same);
  if (it == headers.end()) {
    headers.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  // The first match keeps its position and takes the new value; later headers of the same name are
  // removed, leaving exactly one.
  headers.erase(std::remove_if(std::next(it), headers.end(), same), headers.end());
}

void Response::Send(int code, std::string contentType, std::string content) {
  status = code;
  SetHeader("Content-Type", std::move(contentType));
  body = std::move(content);
  filePath.clear(); // the body, not a file, is the content now
}

void Response::Json(int code, std::string json) { Send(code, "application/json", std::move(json)); }

void Response::Text(int code, std::string text) {
  Send(code, "text/plain; charset=utf-8", std::move(text));
}

// The body is the status's reason text, sent as plain text.
void Response::Status(int code) { Text(code, std::string(StatusText(code))); }

} // namespace agent::web
