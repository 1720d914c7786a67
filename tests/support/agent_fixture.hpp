#pragma once
// The real agent started on a free port with its own application and service directories, and
// an authenticated JSON client for its REST API.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/test_support.hpp"

namespace agent::test {

// A port nobody listens on at the moment of the call.
int FreePort();

// Decodes base64url text without padding (the parts of a token); stops at the first other byte.
std::string Base64UrlDecode(const std::string& s);

class RunningAgent {
public:
  // Starts build/agent in the given mode; settingsJson holds agent.json keys other than "web"
  // (e.g. R"("analysis": {...})"), empty for none; without a "wifiLink" key a quiet one is added,
  // since mode prb needs one. prepare, when given, runs before the start (scripts, templates,
  // service files). Waits until the web server answers.
  // port 0 takes a free port; secure serves HTTPS with the agent's generated certificate.
  explicit RunningAgent(const std::string& mode = "prb", const std::string& settingsJson = "",
                        const std::function<void(TempDir& app, TempDir& svc)>& prepare = {},
                        int port = 0, bool secure = false);
  ~RunningAgent(); // stops the agent (SIGTERM, then the process group is killed)

  TempDir& App() { return app_; }
  TempDir& Svc() { return svc_; }
  Process& Proc() { return *proc_; }
  bool Started() const { return started_; }
  // What the agent printed so far.
  std::string Output() const;

  std::string Url(const std::string& path) const;
  // Logs in with the default credentials once and caches the token.
  const std::string& Token();
  // A request with the token (and a JSON content type when there is a body).
  HttpReply Api(const std::string& method, const std::string& path, const std::string& body = "");
  // Stops the agent with SIGTERM; true when it exited 0.
  bool Stop();

private:
  TempDir app_, svc_;
  int port_ = 0;
  bool secure_ = false;
  bool started_ = false;
  std::unique_ptr<Process> proc_;
  std::string token_;
  HttpClient client_;
};

} // namespace agent::test
