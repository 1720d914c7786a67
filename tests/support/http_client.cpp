/*
 * Provides the test HTTP client on libcurl and the WebSocket client on Boost.Beast. Request
 * configures one reused easy handle per call and collects the body and headers into an HttpReply
 * through two callbacks. It then reads the status, connection count and local port from the
 * handle. WsClient::Connect resolves and connects a TCP socket, optionally runs a TLS handshake,
 * then performs the WebSocket upgrade. It returns an owning wrapper that keeps the I/O and TLS
 * contexts alive alongside the stream it forwards to.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>

#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace agent::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::string HttpReply::Header(std::string_view name) const {
  // A linear scan in arrival order, so with repeated names the earliest one wins.
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return "";
}

bool HttpReply::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return true;
  return false;
}

namespace {

// Returning the full byte count tells libcurl the data was consumed; any other count aborts the
// transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* reply = static_cast<HttpReply*>(user);
  std::string_view line(data, size * n);
  // A status line starts each response, so only the headers of the last response in the transfer
  // are kept, for example the final 200 after a 100 Continue.
  if (line.starts_with("HTTP/")) {
    reply->headers.clear(); // a new answer (after "100 Continue")
    return size * n;
  }
  size_t colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the header block, are skipped.
  if (colon == std::string_view::npos) return size * n;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
      s.remove_suffix(1);
    return s;
  };
  // Only the value is trimmed: "Content-Type: text/html\r\n" gives the pair ("Content-Type",
  // "text/html").
  reply->headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(trim(line.substr(colon + 1))));
  return size * n;
}

} // namespace

HttpClient::HttpClient() {
  static std::once_flag once;
  // curl_global_init must run once before any handle is made and is not thread-safe itself, hence
  // call_once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpReply HttpClient::Request(const std::string& method, const std::string& url,
                              const std::string& body, const std::vector<std::string>& headers) {
  CURL* c = static_cast<CURL*>(curl_);
  HttpReply reply;
  // Reset clears the previous call's options, including the pointers into its reply. It keeps the
  // handle's open connections, which newConnections then reports as reused.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Peer and host checks are off so the agent's generated certificate is accepted.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // Without NOSIGNAL libcurl may use signals for timeouts, which clashes with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST" || method == "PUT" || !body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // The custom verb keeps the data but replaces the method sent, for example PUT or PATCH with a
    // JSON body.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers)
    list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(c);
  // The header list may be freed once the transfer has finished.
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    // On failure status stays 0 and nothing more is read from the handle.
    reply.error = curl_easy_strerror(rc);
    return reply;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &reply.newConnections);
  long port = 0;
  curl_easy_getinfo(c, CURLINFO_LOCAL_PORT, &port);
  reply.localPort = static_cast<int>(port);
  return reply;
}

namespace {

template <class Stream> class WsClientImpl final : public WsClient {
public:
  // Forwards the socket alone for plain streams, or the socket and the TLS context for TLS
  // streams.
  template <class... A> explicit WsClientImpl(A&&... a) : ws_(std::forward<A>(a)...) {}

  Error Handshake(const std::string& host, const std::string& target) {
    beast::error_code ec;
    ws_.handshake(host, target, ec);
    return ec ? Error::New(ec.message()) : Error();
  }
  Stream& ws() { return ws_; }

  Error WriteText(const std::string& text) override {
    beast::error_code ec;
    // Setting text mode before each write makes every message a text frame.
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return ec ? Error::New(ec.message()) : Error();
  }
  Result<std::string> Read() override {
    // A fresh buffer per call yields exactly one whole message.
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return Error::New(ec.message());
    return beast::buffers_to_string(buf.data());
  }
  Error Close() override {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
    return ec ? Error::New(ec.message()) : Error();
  }
  // reason() stays at code 0 with empty text until the server's close frame has been read.
  int CloseCode() const override { return ws_.reason().code; }
  std::string CloseReason() const override { return std::string(ws_.reason().reason.c_str()); }

private:
  Stream ws_;
};

// Holds the I/O context and TLS context for the life of the client.
template <class Stream> class OwningWsClient final : public WsClient {
public:
  OwningWsClient() = default;
  // These contexts are declared before impl, so they are constructed first. Because members are
  // destroyed in reverse order, they outlive the stream that refers to them.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<WsClientImpl<Stream>> impl;

  Error WriteText(const std::string& t) override { return impl->WriteText(t); }
  Result<std::string> Read() override { return impl->Read(); }
  Error Close() override { return impl->Close(); }
  int CloseCode() const override { return impl->CloseCode(); }
  std::string CloseReason() const override { return impl->CloseReason(); }
  // The explicit reset destroys the stream in the destructor body, before any member is destroyed.
  ~OwningWsClient() override { impl.reset(); }
};

} // namespace

Result<std::unique_ptr<WsClient>> WsClient::Connect(const std::string& host, int port,
                                                    const std::string& target, bool secure) {
  beast::error_code ec;
  // Resolve and connect failures are left in the shared ec, which the caller turns into the error
  // text.
  auto makeSocket = [&](asio::io_context& ioc) -> std::optional<tcp::socket> {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return std::nullopt;
    tcp::socket sock(ioc);
    asio::connect(sock, results, ec);
    if (ec) return std::nullopt;
    return sock;
  };
  std::string hostHeader = host + ":" + std::to_string(port);
  if (!secure) {
    auto c = std::make_unique<OwningWsClient<websocket::stream<tcp::socket>>>();
    auto sock = makeSocket(*c->ioc);
    if (!sock) return Error::New(ec.message());
    c->impl = std::make_unique<WsClientImpl<websocket::stream<tcp::socket>>>(std::move(*sock));
    if (Error err = c->impl->Handshake(hostHeader, target)) return err;
    return std::unique_ptr<WsClient>(std::move(c));
  }
  using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;
  auto c = std::make_unique<OwningWsClient<TlsWs>>();
  c->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  // Verification is off, matching the HTTP client.
  c->tls->set_verify_mode(ssl::verify_none);
  auto sock = makeSocket(*c->ioc);
  if (!sock) return Error::New(ec.message());
  c->impl = std::make_unique<WsClientImpl<TlsWs>>(std::move(*sock), *c->tls);
  // TLS must be negotiated on the inner stream before the WebSocket upgrade can be sent over it.
  c->impl->ws().next_layer().handshake(ssl::stream_base::client, ec);
  if (ec) return Error::New(ec.message());
  // On any failure c is destroyed on return, closing the socket.
  if (Error err = c->impl->Handshake(hostHeader, target)) return err;
  return std::unique_ptr<WsClient>(std::move(c));
}

} // namespace agent::test
