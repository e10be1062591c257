// A plain HTTP client (libcurl) for end-to-end tests of the service and of
// nginx in front of it. Redirects are not followed, so a 301 is seen as such.
#ifndef TESTS_SUPPORT_HTTP_CLIENT_H_
#define TESTS_SUPPORT_HTTP_CLIENT_H_

#include <map>
#include <string>

namespace testing_support {

struct HttpResult {
  bool ok = false;    // false when no response came (refused, reset, time-out)
  std::string error;  // libcurl's text when !ok
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; last value wins
  std::string body;

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

// GET `url`; gives up after `timeoutSeconds`.
HttpResult HttpGet(const std::string& url, long timeoutSeconds = 30);

// POST `body` to `url` as application/x-www-form-urlencoded.
HttpResult HttpPostForm(const std::string& url, const std::string& body, long timeoutSeconds = 30);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_HTTP_CLIENT_H_
