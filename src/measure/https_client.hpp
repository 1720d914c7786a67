#pragma once
// The HTTPS client seam: the few requests the analyser makes to test endpoints. The real client
// uses libcurl; its types stay in the source file.
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/result.hpp"

namespace agent::measure {

struct HttpsAnswer {
  long Status = 0;
  std::string StatusText; // "200 OK"
  std::string Body;
  Error ReadErr; // the answer began but its body could not be read to the end
};

// Implementations are thread-safe: each request stands alone.
class HttpsClient {
public:
  virtual ~HttpsClient() = default;
  // Errors: ErrTimeout() when the whole request took longer than the client's time-out, else
  // the transport error.
  virtual Result<HttpsAnswer> Get(const std::string& url) = 0;
  virtual Result<HttpsAnswer> Post(const std::string& url, const std::string& contentType,
                                   const std::string& body) = 0;
};

// A libcurl client for https URLs only, with a total time-out per request, no redirects, and
// no verification of the peer's certificate (test endpoints serve self-signed ones).
std::shared_ptr<HttpsClient> NewCurlHttpsClient(int64_t timeoutMs);

} // namespace agent::measure
