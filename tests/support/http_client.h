// A plain HTTP client (libcurl) for end-to-end tests of the service and of
// nginx in front of it. Redirects are not followed, so a 301 is seen as such,
// and the path is sent as it is, dot segments included.
#ifndef TESTS_SUPPORT_HTTP_CLIENT_H_
#define TESTS_SUPPORT_HTTP_CLIENT_H_

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct HttpResult {
  bool ok = false;    // false when no response came (refused, reset, time-out)
  std::string error;  // libcurl's text when !ok
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; last value wins
  std::string body;

  // The value of the header `name` (in any case); empty if there is none.
  std::string Header(std::string name) const;
};

// "http://127.0.0.1:<port><path>".
inline std::string LoopbackUrl(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// True once "/healthz" on 127.0.0.1:`metricsPort` answers 200, false after
// `timeout`.
bool WaitHealthy(int metricsPort, std::chrono::milliseconds timeout);

// GET `url`; gives up after `timeoutSeconds`.
HttpResult HttpGet(const std::string& url, long timeoutSeconds = 30);

// GET `url` with `headers` ("Name: value") added; the body as sent (nothing
// is decoded).
HttpResult HttpGetWith(const std::string& url, const std::vector<std::string>& headers,
                       long timeoutSeconds = 30);

// POST `body` to `url` as application/x-www-form-urlencoded.
HttpResult HttpPostForm(const std::string& url, const std::string& body, long timeoutSeconds = 30);

// `method` `url`; for POST and PUT with `body` of the type `contentType`
// (no Content-Type at all when empty). A HEAD reads no body.
HttpResult HttpRequest(const std::string& method, const std::string& url,
                       const std::string& body = "", const std::string& contentType = "",
                       long timeoutSeconds = 30);

// GET requests over one kept-alive connection (made again if the server
// closes it), for clients that load a server the way a browser or a load
// generator does. Thread-safety: one thread at a time.
class HttpConnection {
 public:
  HttpConnection();
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  HttpResult Get(const std::string& url, long timeoutSeconds = 30);

 private:
  void* curl_;  // CURL*
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_HTTP_CLIENT_H_
