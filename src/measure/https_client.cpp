/*
 * Implements HttpsClient with libcurl easy handles. Each Get or Post creates its own handle, runs
 * the request synchronously and frees it, so calls share no state beyond libcurl's one-time global
 * initialisation. Two callbacks fill the answer: onBody appends every body chunk to Body, and
 * onHeader keeps the status text of the last status line seen. A finished request is then sorted
 * into success, a time-out, a partial answer carrying ReadErr, or a plain transport error.
 */
#include "measure/https_client.hpp"

#include <mutex>
#include <string_view>

#include <curl/curl.h>

namespace agent::measure {
namespace {

// libcurl aborts the transfer when a write callback returns fewer bytes than it was given, so the
// full count is always returned.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Keeps the text after the protocol of the last status line ("HTTP/1.1 200 OK" -> "200 OK").
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  // Only lines starting with "HTTP/" are status lines; ordinary header lines pass through
  // unchanged, and a later status line, such as the final one after an interim 100, overwrites an
  // earlier one.
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.remove_suffix(1);
    const auto sp = line.find(' ');
    *static_cast<std::string*>(user) = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  }
  return size * n;
}

class CurlHttpsClient final : public HttpsClient {
public:
  explicit CurlHttpsClient(int64_t timeoutMs) : timeoutMs_(timeoutMs) {
    // curl_global_init must run once per process before handles are used, so a function-local
    // once_flag guards it across every client instance.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<HttpsAnswer> Get(const std::string& url) override { return perform(url, nullptr, {}); }

  Result<HttpsAnswer> Post(const std::string& url, const std::string& contentType,
                           const std::string& body) override {
    return perform(url, &body, contentType);
  }

private:
  Result<HttpsAnswer> perform(const std::string& url, const std::string* body,
                              const std::string& contentType) {
    CURL* h = curl_easy_init();
    if (h == nullptr) return Error::New("unable to create http client");
    HttpsAnswer ans;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // NOSIGNAL stops libcurl from using signals for its time-outs, which matters because requests
    // run on several threads at once.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs_));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ans.Body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ans.StatusText);
    if (body != nullptr) {
      headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
      // An empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting for
      // the server's go-ahead before sending the body.
      headers = curl_slist_append(headers, "Expect:");
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      // POSTFIELDS does not copy the data, so the body must stay alive until curl_easy_perform
      // returns; it does, since it is the caller's string passed by reference.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    const CURLcode rc = curl_easy_perform(h);
    // The response code is read even when the request failed: a nonzero status shows the server
    // began answering, which the partial-answer case below relies on.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ans.Status);
    // The header list is freed only after perform, because libcurl reads it during the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc == CURLE_OK) return ans;
    if (rc == CURLE_OPERATION_TIMEDOUT) return ErrTimeout();
    // libcurl's detailed message in errbuf is preferred, with the generic text for the code used
    // when the buffer stayed empty.
    const std::string text = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    // The answer began (status received) but its body did not arrive whole.
    if (ans.Status > 0 && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR)) {
      // Example: a 200 status followed by a dropped connection gives an answer with Status 200,
      // the body received so far, and ReadErr set.
      ans.ReadErr = Error::New(text);
      return ans;
    }
    return Error::New(text);
  }

  int64_t timeoutMs_;
};

} // namespace

std::shared_ptr<HttpsClient> NewCurlHttpsClient(int64_t timeoutMs) {
  return std::make_shared<CurlHttpsClient>(timeoutMs);
}

} // namespace agent::measure
