// The HTTP/1.1 and WebSocket engine on Beast/Asio. This is the only translation unit that
// includes them.
//
// Threading: network I/O runs on a few io_contexts, one thread each; accepted connections are
// spread over them in turn, and a connection stays on its io_context for life, so its handlers
// never run concurrently and no thread hands work to another on the way. Every connection has
// one coroutine that reads a request, offers it to the fast function on the network thread
// (static files from memory), and otherwise hands it to the application function on the worker
// pool (which may block for as long as it likes), and writes the answer when the worker is
// done. An upgraded connection becomes a WsConnection whose blocking calls post asynchronous
// operations to the connection's io_context and wait for their completion, so the Beast stream
// is only ever touched on that io_context's thread. The application's WebSocket session runs on
// a worker thread for the life of the connection.
//
// Serve returns once the acceptor has stopped and every connection (WebSocket ones included)
// has ended; each connection holds a ConnToken for the server's count of live connections.
#include "web/http_server.hpp"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/logger.hpp"
#include "web/http_server_internal.hpp"
#include "web/ws_connection.hpp"

namespace agent::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Worker pool and path decoding

namespace detail {

WorkerPool::WorkerPool(size_t maxThreads, std::chrono::milliseconds idleTime)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads), idleTime_(idleTime) {}

WorkerPool::~WorkerPool() {
  std::list<std::thread> live;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    live.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : live)
    t.join();
  joinFinished();
}

void WorkerPool::Submit(Job job) {
  joinFinished();
  std::lock_guard lk(mu_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && threads_.size() < maxThreads_) {
    // The new thread takes the lock before it looks at its list entry, which is filled here
    // while the lock is held.
    auto it = threads_.emplace(threads_.end());
    *it = std::thread([this, it] { run(it); });
    return;
  }
  cv_.notify_one();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void WorkerPool::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    done.swap(finished_);
  }
  for (auto& t : done)
    t.join();
}

void WorkerPool::run(std::list<std::thread>::iterator self) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        GetLogger("WEB").Error("worker job failed", {{"error", e.what()}});
      } catch (...) {
        GetLogger("WEB").Error("worker job failed");
      }
      job = nullptr; // release what the job holds before waiting for the next one
      lk.lock();
      continue;
    }
    if (stopping_) return; // the destructor joins this thread
    ++idle_;
    bool woken = cv_.wait_for(lk, idleTime_, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  // Idle for too long: hand this thread's handle over to be joined by the next caller.
  finished_.push_back(std::move(*self));
  threads_.erase(self);
}

std::optional<std::string> DecodePath(std::string_view path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size()) return std::nullopt;
      int hi = hex(path[i + 1]), lo = hex(path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

} // namespace detail

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr int kIoThreads = 2;
constexpr size_t kMaxWorkers = 256;
// Idle workers end soon, so that a quiet agent keeps no threads (and their memory) around.
constexpr std::chrono::seconds kWorkerIdle(5);
constexpr uint32_t kHeaderLimit = 64 * 1024;
// After an error answer the rest of the request is read and dropped for a while before the
// socket closes, so that the peer sees the answer instead of a connection reset.
constexpr std::chrono::seconds kLingerTime(3);
constexpr size_t kLingerLimit = 64 * 1024 * 1024;
constexpr size_t kWsWriteBuffer = 1024;
constexpr size_t kWsMessageMax = 1024 * 1024;

Logger& log() {
  static Logger l = GetLogger("WEB");
  return l;
}

std::string endpointText(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Header values never carry line breaks into the answer; names must be tokens.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '>' || c == '=' || c == '?' || c == '@' || c == '[' ||
        c == ']' || c == '\\' || c == '"' || c == '{' || c == '}')
      return false;
  }
  return true;
}

std::string cleanHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

bool isHttpParseError(const beast::error_code& ec) {
  static const auto& cat = beast::error_code(http::error::bad_method).category();
  return ec.category() == cat && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

Response textAnswer(int status) {
  Response res;
  res.status = status;
  res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(StatusText(status));
  return res;
}

class ServerImpl;

// Counts one live connection of the server while it exists.
class ConnToken {
public:
  explicit ConnToken(ServerImpl& s);
  ~ConnToken();
  ConnToken(const ConnToken&) = delete;
  ConnToken& operator=(const ConnToken&) = delete;

private:
  ServerImpl& server_;
};

// What the server needs of a connection to shut it down.
class SessionBase {
public:
  virtual ~SessionBase() = default;
  // Closes the connection if it is waiting for a request; otherwise it closes after the answer
  // in progress. Thread-safe.
  virtual void StopIfIdle() = 0;
};

template <class Stream> constexpr bool kIsTls = !std::is_same_v<Stream, tcp::socket>;

// ---------------------------------------------------------------------------------------------
// WebSocket connection

// A WebSocket over Stream. Callers block on futures while the work runs on the connection's network thread.
// Thread-safe: one Read and one write (WriteText or WriteClose) may run at once; Close any time.
template <class Stream>
class WsConn final : public WsConnection, public std::enable_shared_from_this<WsConn<Stream>> {
public:
  WsConn(Stream stream, std::string remote, std::unique_ptr<ConnToken> token)
      : ex_(stream.get_executor()), remote_(std::move(remote)), token_(std::move(token)) {
    ws_.emplace(std::move(stream));
    ws_->write_buffer_bytes(kWsWriteBuffer);
    ws_->read_message_max(kWsMessageMax);
    websocket::permessage_deflate pmd;
    pmd.server_enable = false;
    pmd.client_enable = false;
    ws_->set_option(pmd);
  }

  // Completes the upgrade with the request already read. Runs on the network thread.
  asio::awaitable<beast::error_code> Accept(const http::request<http::string_body>& req) {
    auto [ec] = co_await ws_->async_accept(req, kNoThrow);
    co_return ec;
  }

  Error WriteText(const std::string& text) override {
    auto done = std::make_shared<std::promise<Error>>();
    auto fut = done->get_future();
    auto data = std::make_shared<std::string>(text);
    auto self = this->shared_from_this();
    bool posted = post([self, done, data] {
      if (!self->ws_) return done->set_value(closedError());
      ++self->pending_;
      self->ws_->text(true);
      self->ws_->async_write(asio::buffer(*data), [self, done, data](beast::error_code ec, size_t) {
        done->set_value(ec ? Error::New(ec.message()) : Error());
        self->opDone();
      });
    });
    if (!posted) return closedError();
    return fut.get();
  }

  Result<std::string> Read() override {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto fut = done->get_future();
    auto self = this->shared_from_this();
    bool posted = post([self, done] {
      if (!self->ws_) return done->set_value(closedError());
      ++self->pending_;
      self->readBuf_.clear();
      self->ws_->async_read(self->readBuf_, [self, done](beast::error_code ec, size_t) {
        if (ec) {
          done->set_value(Error::New(ec.message()));
        } else {
          done->set_value(beast::buffers_to_string(self->readBuf_.data()));
          self->readBuf_.clear();
        }
        self->opDone();
      });
    });
    if (!posted) return closedError();
    return fut.get();
  }

  // Beast's close sends the close frame and then waits for the peer's answer; the deadline
  // bounds both, after which the connection is closed outright.
  Error WriteClose(int code, const std::string& reason,
                   std::chrono::milliseconds deadline) override {
    auto done = std::make_shared<std::promise<Error>>();
    auto fut = done->get_future();
    auto self = this->shared_from_this();
    // A close frame's reason is at most 123 bytes.
    websocket::close_reason cr(static_cast<websocket::close_code>(code),
                               std::string_view(reason).substr(0, 123));
    bool posted = post([self, done, cr] {
      if (!self->ws_) return done->set_value(closedError());
      ++self->pending_;
      self->ws_->async_close(cr, [self, done](beast::error_code ec) {
        done->set_value(ec ? Error::New(ec.message()) : Error());
        self->opDone();
      });
    });
    if (!posted) return closedError();
    if (fut.wait_for(deadline) == std::future_status::timeout) {
      Close();
      fut.wait();
      return Error::New("websocket close: i/o timeout");
    }
    return fut.get();
  }

  void Close() override {
    auto self = this->shared_from_this();
    post([self] { self->closeSocket(); });
  }

  std::string RemoteAddress() const override { return remote_; }

  // Called once the application's session has returned: closes the connection and, when the
  // last operation has completed, gives the server its connection count back. Later calls fail
  // at once without touching the network objects.
  void Finish() {
    auto self = this->shared_from_this();
    std::lock_guard lk(mu_);
    if (!alive_) return;
    alive_ = false;
    asio::post(ex_, [self] {
      self->finishing_ = true;
      self->closeSocket();
      self->ws_.reset(); // pending operations complete as aborted
      self->maybeRelease();
    });
    ex_ = asio::any_io_executor();
  }

private:
  static Error closedError() { return Error::New("websocket connection closed"); }

  template <class F> bool post(F&& f) {
    std::lock_guard lk(mu_);
    if (!alive_) return false;
    asio::post(ex_, std::forward<F>(f));
    return true;
  }

  // On the network thread.
  void closeSocket() {
    if (!ws_) return;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(*ws_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
  void opDone() {
    --pending_;
    maybeRelease();
  }
  void maybeRelease() {
    if (finishing_ && pending_ == 0) token_.reset();
  }

  std::mutex mu_;            // guards alive_ and ex_ for callers on other threads
  bool alive_ = true;        // false once finished: nothing more is posted
  asio::any_io_executor ex_; // the connection's io_context
  const std::string remote_;

  // Touched only on the network thread.
  std::optional<websocket::stream<Stream>> ws_;
  beast::flat_buffer readBuf_;
  int pending_ = 0;
  bool finishing_ = false;
  std::unique_ptr<ConnToken> token_;
};

// ---------------------------------------------------------------------------------------------
// The server

class ServerImpl final : public HttpServer {
public:
  ServerImpl(ServerOptions options, AppFunc app, FastFunc fast)
      : opts_(std::move(options)), app_(std::move(app)), fast_(std::move(fast)),
        iocs_(makeIoContexts()), acceptor_(*iocs_[0]),
        workers_(kMaxWorkers, kWorkerIdle) {}

  ~ServerImpl() override {
    beast::error_code ec;
    acceptor_.close(ec);
  }

  Error Listen();
  Error Serve() override;
  void Shutdown() override;
  int Port() const override { return port_; }

  bool Stopping() const { return stopping_.load(); }
  const ServerOptions& Options() const { return opts_; }
  detail::WorkerPool& Workers() { return workers_; }

  // Runs the application function on a worker; an exception becomes a 500 answer.
  void RunApp(Request& req, Response& res) {
    try {
      app_(req, res);
    } catch (const std::exception& e) {
      res = textAnswer(500);
      res.body = e.what();
    } catch (...) {
      res = textAnswer(500);
    }
  }

  // The fast function, on the network thread; false (res untouched) when it did not answer.
  bool TryFast(const Request& req, Response& res) {
    if (!fast_) return false;
    try {
      if (fast_(req, res)) return true;
    } catch (...) {
    }
    res = Response{};
    return false;
  }

  void ConnStarted() {
    std::lock_guard lk(mu_);
    ++live_;
  }
  void ConnEnded() {
    std::lock_guard lk(mu_);
    --live_;
    cv_.notify_all();
  }
  void Register(SessionBase* s, std::weak_ptr<SessionBase> w) {
    std::lock_guard lk(mu_);
    sessions_.emplace(s, std::move(w));
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lk(mu_);
    sessions_.erase(s);
  }

private:
  asio::awaitable<void> acceptLoop();
  void startSession(tcp::socket sock);
  void acceptEnded(Error err);
  void stopIdleSessions();

  const ServerOptions opts_;
  const AppFunc app_;
  const FastFunc fast_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;

  std::mutex mu_;              // guards the fields up to sessions_
  std::condition_variable cv_; // live_ fell or the acceptor ended
  size_t live_ = 0;            // connections alive (HTTP or WebSocket)
  bool acceptDone_ = false;
  bool serving_ = false;
  Error acceptErr_;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions_;

  static std::vector<std::unique_ptr<asio::io_context>> makeIoContexts() {
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (int i = 0; i < kIoThreads; ++i)
      v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }

  // One per network thread; the acceptor runs on the first.
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  size_t nextIoc_ = 0; // where the next connection goes; on the acceptor's thread
  std::optional<ssl::context> tls_;
  tcp::acceptor acceptor_; // used on the first io_context's thread once serving
  detail::WorkerPool workers_;
};

ConnToken::ConnToken(ServerImpl& s) : server_(s) { server_.ConnStarted(); }
ConnToken::~ConnToken() { server_.ConnEnded(); }

// ---------------------------------------------------------------------------------------------
// HTTP session

// One connection: reads requests in turn, runs each on a worker, writes the answers.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
  Session(ServerImpl& server, Stream stream, std::string remote)
      : server_(server), stream_(std::move(stream)), remote_(std::move(remote)),
        token_(std::make_unique<ConnToken>(server)) {}
  ~Session() override { server_.Unregister(this); }

  asio::any_io_executor Executor() { return stream_.get_executor(); }

  void StopIfIdle() override {
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self] {
      self->stopping_ = true;
      if (self->idle_) self->closeSocket();
    });
  }

  asio::awaitable<void> Run();

private:
  using StringRes = http::response<http::string_body>;

  void closeSocket() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  asio::awaitable<void> runOnWorker(Request& req, Response& res);
  asio::awaitable<beast::error_code> write(Response& res, bool headOnly, bool keepAlive,
                                           unsigned version);
  template <class Body>
  asio::awaitable<beast::error_code> send(http::response<Body>& r, bool headOnly);
  asio::awaitable<void> answerAndLinger(int status, unsigned version);
  asio::awaitable<void> upgrade(http::request<http::string_body> req, WsSession session);
  Request buildRequest(const http::request<http::string_body>& breq, std::string body, bool& valid);

  ServerImpl& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  const std::string remote_;
  std::unique_ptr<ConnToken> token_;
  // On the network thread.
  bool idle_ = false;     // waiting for a request (or the TLS handshake)
  bool stopping_ = false; // the server is shutting down
};

template <class Stream> asio::awaitable<void> Session<Stream>::Run() {
  if constexpr (kIsTls<Stream>) {
    idle_ = !stopping_;
    if (!idle_) co_return closeSocket();
    auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, kNoThrow);
    idle_ = false;
    if (ec) co_return closeSocket();
  }
  for (;;) {
    if (stopping_ || server_.Stopping()) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(server_.Options().bodyLimit);

    idle_ = true;
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kNoThrow);
    idle_ = false;
    (void)n;
    if (!ec && !parser.is_done()) {
      const auto& h = parser.get();
      if (beast::iequals(h[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont(http::status::continue_, h.version());
        auto [wec, wn] = co_await http::async_write(stream_, cont, kNoThrow);
        (void)wn;
        if (wec) break;
      }
      std::tie(ec, n) = co_await http::async_read(stream_, buffer_, parser, kNoThrow);
    }
    if (ec) {
      unsigned version = parser.is_header_done() ? parser.get().version() : 11;
      if (ec == http::error::body_limit) {
        co_await answerAndLinger(413, version);
      } else if (ec == http::error::header_limit) {
        co_await answerAndLinger(431, version);
      } else if (isHttpParseError(ec)) {
        co_await answerAndLinger(400, version);
      }
      break;
    }

    auto& breq = parser.get();
    bool valid = true;
    Request req = buildRequest(breq, std::move(breq.body()), valid);
    Response res;
    if (valid) {
      if (!server_.TryFast(req, res)) co_await runOnWorker(req, res);
    } else {
      res = textAnswer(400);
    }
    if (res.upgrade && valid) {
      WsSession session = std::move(res.upgrade);
      co_await upgrade(parser.release(), std::move(session));
      co_return;
    }
    bool keepAlive = breq.keep_alive() && !stopping_ && !server_.Stopping();
    bool headOnly = breq.method() == http::verb::head;
    beast::error_code wec = co_await write(res, headOnly, keepAlive, breq.version());
    if (wec || !keepAlive) break;
  }
  closeSocket();
}

template <class Stream>
Request Session<Stream>::buildRequest(const http::request<http::string_body>& breq,
                                      std::string body, bool& valid) {
  Request req;
  req.method = std::string(breq.method_string());
  req.target = std::string(breq.target());
  std::string_view target = breq.target();
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  // Absolute form ("http://host/path"): keep the path only.
  if (path.starts_with("http://") || path.starts_with("https://")) {
    size_t slash = path.find('/', path.find("//") + 2);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  auto decoded = detail::DecodePath(path);
  valid = decoded.has_value();
  if (decoded) req.path = std::move(*decoded);
  for (const auto& f : breq)
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(body);
  req.remoteAddress = remote_;
  req.secure = kIsTls<Stream>;
  return req;
}

// Hands the request to a worker thread and resumes on the connection's network thread when the answer is ready.
template <class Stream>
asio::awaitable<void> Session<Stream>::runOnWorker(Request& req, Response& res) {
  auto initiate = [this, &req, &res](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto ex = stream_.get_executor();
    server_.Workers().Submit([this, h, ex, &req, &res] {
      server_.RunApp(req, res);
      asio::post(ex, std::move(*h));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate,
                                                                       asio::use_awaitable);
}

template <class Stream>
template <class Body>
asio::awaitable<beast::error_code> Session<Stream>::send(http::response<Body>& r, bool headOnly) {
  if (headOnly) {
    http::response_serializer<Body> sr(r);
    auto [ec, n] = co_await http::async_write_header(stream_, sr, kNoThrow);
    (void)n;
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(stream_, r, kNoThrow);
  (void)n;
  co_return ec;
}

template <class Stream>
asio::awaitable<beast::error_code> Session<Stream>::write(Response& res, bool headOnly,
                                                          bool keepAlive, unsigned version) {
  // Runs on every way out of this coroutine, once the answer is written or has failed.
  struct AfterSend {
    std::function<void()> f;
    ~AfterSend() {
      if (f) f();
    }
  } afterSend{std::move(res.afterSend)};
  if (res.status < 100 || res.status > 999) res = textAnswer(500);
  // Open the file first: when it has gone, the answer is 404.
  http::file_body::value_type file;
  if (!res.filePath.empty()) {
    beast::error_code ec;
    file.open(res.filePath.c_str(), beast::file_mode::scan, ec);
    if (ec) res = textAnswer(404);
  }
  auto fill = [&](auto& r) {
    r.version(version);
    r.result(static_cast<unsigned>(res.status));
    std::string_view reason = StatusText(res.status);
    if (!reason.empty()) r.reason(reason);
    for (const auto& [name, value] : res.headers) {
      if (!validHeaderName(name) || beast::iequals(name, "Content-Length") ||
          beast::iequals(name, "Transfer-Encoding"))
        continue;
      if (beast::iequals(name, "Connection")) {
        if (beast::iequals(value, "close")) keepAlive = false;
        continue;
      }
      r.insert(name, cleanHeaderValue(value));
    }
    r.keep_alive(keepAlive);
  };
  // These statuses carry no body; 1xx and 204 must not carry a length either.
  bool noBody = res.status < 200 || res.status == 204 || res.status == 304;
  if (!res.filePath.empty() && !noBody) {
    http::response<http::file_body> r;
    fill(r);
    r.body() = std::move(file);
    r.prepare_payload();
    co_return co_await send(r, headOnly);
  }
  StringRes r;
  fill(r);
  if (!noBody) {
    r.body() = std::move(res.body);
    r.prepare_payload();
  }
  co_return co_await send(r, headOnly);
}

// Answers an unreadable request and closes, reading and dropping what the peer still sends for
// a while so that it gets to read the answer.
template <class Stream>
asio::awaitable<void> Session<Stream>::answerAndLinger(int status, unsigned version) {
  Response res = textAnswer(status);
  beast::error_code ec = co_await write(res, false, false, version);
  if (ec) co_return;
  auto& sock = beast::get_lowest_layer(stream_);
  if constexpr (!kIsTls<Stream>) sock.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(stream_.get_executor());
  timer.expires_after(kLingerTime);
  timer.async_wait([&sock](beast::error_code tec) {
    beast::error_code cec;
    if (!tec) sock.close(cec);
  });
  std::array<char, 16384> scratch;
  size_t total = buffer_.size();
  buffer_.clear();
  while (total < kLingerLimit) {
    auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kNoThrow);
    if (rec) break;
    total += n;
  }
  timer.cancel();
}

template <class Stream>
asio::awaitable<void> Session<Stream>::upgrade(http::request<http::string_body> req,
                                               WsSession session) {
  auto conn = std::make_shared<WsConn<Stream>>(std::move(stream_), remote_, std::move(token_));
  beast::error_code ec = co_await conn->Accept(req);
  if (ec) {
    conn->Finish();
    co_return;
  }
  server_.Workers().Submit([conn, session = std::move(session)] {
    try {
      session(conn);
    } catch (const std::exception& e) {
      log().Error("websocket session failed", {{"error", e.what()}});
    } catch (...) {
      log().Error("websocket session failed");
    }
    conn->Finish();
  });
}

// ---------------------------------------------------------------------------------------------

Error ServerImpl::Listen() {
  beast::error_code ec;
  std::string addrText = opts_.address.empty() ? std::string("0.0.0.0") : opts_.address;
  auto addr = asio::ip::make_address_v4(addrText, ec);
  if (ec) return Error::New(ec.message());
  if (opts_.port < 0 || opts_.port > 65535) return Error::New("invalid port");

  if (opts_.secure) {
    tls_.emplace(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
    tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::single_dh_use);
    tls_->use_certificate_chain_file(opts_.certFile, ec);
    if (ec) return Error::New(ec.message());
    tls_->use_private_key_file(opts_.keyFile, ssl::context::pem, ec);
    if (ec) return Error::New(ec.message());
    if (SSL_CTX_check_private_key(tls_->native_handle()) != 1)
      return Error::New("private key does not match the certificate");
  }

  tcp::endpoint ep(addr, static_cast<unsigned short>(opts_.port));
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New(ec.message());
  port_ = acceptor_.local_endpoint(ec).port();
  if (ec) return Error::New(ec.message());
  return Error();
}

asio::awaitable<void> ServerImpl::acceptLoop() {
  asio::steady_timer pause(acceptor_.get_executor());
  while (!stopping_) {
    auto [ec, sock] = co_await acceptor_.async_accept(
        *iocs_[nextIoc_++ % iocs_.size()], kNoThrow);
    if (stopping_) break;
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec.value() == ENFILE) {
        // Out of resources for now: give open connections a moment to end, then go on.
        log().Warn("accept failed", {{"error", ec.message()}});
        pause.expires_after(std::chrono::milliseconds(100));
        auto [tec] = co_await pause.async_wait(kNoThrow);
        (void)tec;
        continue;
      }
      if (ec != asio::error::operation_aborted) acceptErr_ = Error::New(ec.message());
      break;
    }
    startSession(std::move(sock));
  }
  beast::error_code cec;
  acceptor_.close(cec);
}

void ServerImpl::startSession(tcp::socket sock) {
  beast::error_code ec;
  auto remote = sock.remote_endpoint(ec);
  if (ec) return; // already gone
  sock.set_option(tcp::no_delay(true), ec);
  auto launch = [this](auto session) {
    Register(session.get(), session);
    asio::co_spawn(session->Executor(), session->Run(), [session](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log().Error("connection failed", {{"error", ex.what()}});
      } catch (...) {
        log().Error("connection failed");
      }
    });
  };
  if (tls_) {
    using TlsStream = ssl::stream<tcp::socket>;
    launch(std::make_shared<Session<TlsStream>>(*this, TlsStream(std::move(sock), *tls_),
                                                endpointText(remote)));
  } else {
    launch(std::make_shared<Session<tcp::socket>>(*this, std::move(sock), endpointText(remote)));
  }
}

void ServerImpl::acceptEnded(Error err) {
  {
    std::lock_guard lk(mu_);
    acceptDone_ = true;
    if (err && !acceptErr_) acceptErr_ = std::move(err);
  }
  // Serving is over either way: connections waiting for a request close now.
  stopping_ = true;
  stopIdleSessions();
  cv_.notify_all();
}

void ServerImpl::stopIdleSessions() {
  std::vector<std::shared_ptr<SessionBase>> list;
  {
    std::lock_guard lk(mu_);
    for (auto& [p, w] : sessions_)
      if (auto s = w.lock()) list.push_back(std::move(s));
  }
  for (auto& s : list)
    s->StopIfIdle();
}

Error ServerImpl::Serve() {
  {
    std::lock_guard lk(mu_);
    if (serving_) return Error::New("server already serving");
    serving_ = true;
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& ioc : iocs_)
    guards.push_back(asio::make_work_guard(*ioc));
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), [this](std::exception_ptr e) {
    Error err;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        err = Error::New(ex.what());
      } catch (...) {
        err = Error::New("accept loop failed");
      }
    }
    acceptEnded(err);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kIoThreads; ++i) {
    threads.emplace_back([this, &ioc = *iocs_[i]] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          log().Error("network thread failed", {{"error", e.what()}});
        }
      }
    });
  }
  Error result;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return acceptDone_ && live_ == 0; });
    result = acceptErr_;
  }
  guards.clear();
  for (auto& ioc : iocs_)
    ioc->stop();
  for (auto& t : threads)
    t.join();
  return result;
}

void ServerImpl::Shutdown() {
  stopping_ = true;
  asio::post(acceptor_.get_executor(), [this] {
    beast::error_code ec;
    acceptor_.cancel(ec);
  });
  stopIdleSessions();
}

} // namespace

Result<std::unique_ptr<HttpServer>> ListenHttp(const ServerOptions& options, AppFunc app,
                                               FastFunc fast) {
  auto server = std::make_unique<ServerImpl>(options, std::move(app), std::move(fast));
  if (Error err = server->Listen()) return err;
  return std::unique_ptr<HttpServer>(std::move(server));
}

} // namespace agent::web
