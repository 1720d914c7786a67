#include "unit/measure/measure_test_support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace agent::measure {

std::string ReadFixture(const std::string& name) {
  // The path is the fakes directory given at build time, followed by "measure/" and the name.
  return test::ReadFile(std::string(AGENT_FAKES_DIR) + "/measure/" + name);
}

namespace {

// Port 0 lets the kernel pick a port, which getsockname then writes to boundPort. SO_REUSEADDR
// lets a port closed a moment ago be bound again. If bind or listen fails, the socket is closed
// and a runtime_error is thrown.
int listenLoopback(int port, int* boundPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    throw std::runtime_error("unable to listen on loopback");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *boundPort = ntohs(a.sin_port);
  return fd;
}

} // namespace

// The socket is closed at once, so another process may take the port before the caller binds it.
int FreePort() {
  int port = 0;
  close(listenLoopback(0, &port));
  return port;
}

// With oneShot, "-1" makes the server exit after one client. "--forceflush" flushes iperf3's
// output at once, so the "Server listening" line can be seen while the process runs.
Iperf3Server::Iperf3Server(bool oneShot) {
  // A port can be taken between the probe and the server's bind: try a few.
  for (int attempt = 0; attempt < 5; attempt++) {
    port_ = FreePort();
    std::vector<std::string> args = {"iperf3", "-s",        "-p",          std::to_string(port_),
                                     "-B",     "127.0.0.1", "--forceflush"};
    if (oneShot) args.push_back("-1");
    proc_ = std::make_unique<test::Process>(args);
    // The wait also ends early if the process exits, and only a process still running counts as
    // started. After five failed attempts the constructor throws.
    if (test::WaitUntil([&] {
          return proc_->Out().find("Server listening") != std::string::npos || !proc_->Running();
        }) &&
        proc_->Running())
      return;
  }
  throw std::runtime_error("iperf3 server did not start");
}

// Walks the numeric entries of /proc and keeps each process whose parent is this process and whose
// command name equals comm. If /proc cannot be opened, the count is 0.
int ChildCount(const std::string& comm, const std::string& withArg) {
  const std::string self = std::to_string(getpid());
  int n = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name is taken between the first '(' and the last ')', since a command name may itself
    // contain parentheses.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    // Skipping ") " leaves the state field first and the parent pid second.
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != self || line.substr(open + 1, close - open - 1) != comm) continue;
    if (!withArg.empty()) {
      // cmdline holds the arguments separated by NUL bytes, and an argument must match withArg
      // exactly.
      std::string cmdline = test::ReadFile("/proc/" + pid + "/cmdline");
      bool found = false;
      std::istringstream args(cmdline);
      for (std::string a; std::getline(args, a, '\0');)
        found = found || a == withArg;
      if (!found) continue;
    }
    n++;
  }
  closedir(d);
  return n;
}

struct HttpsTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  // SSL_CTX_free does nothing on null, so a Tls whose context was never built can still be
  // destroyed.
  ~Tls() { SSL_CTX_free(ctx); }
};

// The certificate has serial 1, is valid from 60 seconds ago for one hour, and carries the same
// name as subject and issuer, which makes it self-signed. It is signed with SHA-256 using a fresh
// P-256 key.
HttpsTestServer::HttpsTestServer(Handler handler)
    : tls_(std::make_unique<Tls>()), handler_(std::move(handler)) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test endpoint"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(tls_->ctx, cert);
  SSL_CTX_use_PrivateKey(tls_->ctx, key);
  // The context keeps its own references to the certificate and key, so the local ones are freed
  // here.
  X509_free(cert);
  EVP_PKEY_free(key);
  // The listener is bound before the thread starts, so port() is valid as soon as the constructor
  // returns.
  listenFd_ = listenLoopback(0, &port_);
  thread_ = std::thread([this] { serve(); });
}

// stopping_ is set first and then the listener is shut down so that poll returns. The thread is
// joined before the descriptor is closed, which keeps it from being reused while serve() may still
// use it.
HttpsTestServer::~HttpsTestServer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  close(listenFd_);
}

std::vector<ReceivedRequest> HttpsTestServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool HttpsTestServer::Stopping() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

void HttpsTestServer::serve() {
  // The 50 ms poll timeout bounds how long serve() takes to notice that stopping_ was set.
  while (!Stopping()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A 5-second receive timeout keeps a silent client from holding the single serving thread for
    // ever.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[4096];
      size_t headerEnd = std::string::npos;
      size_t want = 0;
      // Reads until the headers are complete and the body has Content-Length bytes (0 if there is
      // none), or until a read fails.
      while (true) {
        if (headerEnd == std::string::npos) {
          headerEnd = in.find("\r\n\r\n");
          if (headerEnd != std::string::npos) {
            auto cl = in.find("Content-Length: ");
            want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
          }
        }
        // For example, headers ending at offset 100 with Content-Length 20 need 100 + 4 + 20 = 124
        // bytes.
        if (headerEnd != std::string::npos && in.size() >= headerEnd + 4 + want) break;
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      // A connection that closes before the headers are complete gets no answer and is not
      // recorded.
      if (headerEnd != std::string::npos) {
        ReceivedRequest req;
        std::istringstream first(in.substr(0, in.find("\r\n")));
        first >> req.Method >> req.Target;
        auto ct = in.find("Content-Type: ");
        if (ct != std::string::npos && ct < headerEnd)
          req.ContentType = in.substr(ct + 14, in.find("\r\n", ct) - ct - 14);
        req.Body = in.substr(headerEnd + 4, want);
        {
          std::lock_guard lk(mu_);
          // The request is stored before the handler runs, so Requests() shows it even while a
          // handler holds its answer back.
          requests_.push_back(req);
        }
        Answer a = handler_(req);
        // Any status other than 200 is sent with the reason "Bad Request", and the connection is
        // closed after one answer.
        std::string out = "HTTP/1.1 " + std::to_string(a.Status) +
                          (a.Status == 200 ? " OK" : " Bad Request") +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(a.Body.size()) + "\r\nConnection: close\r\n\r\n" + a.Body;
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
      }
    }
    // The SSL object and the socket are released for every accepted connection, including failed
    // handshakes.
    SSL_free(ssl);
    close(fd);
  }
}

} // namespace agent::measure
