/*
 * Makes HTTP requests through libcurl's easy interface and collects each answer in an HttpResult.
 * The free functions take a fresh handle per request, while HttpConnection keeps one so that its
 * connection can be reused. Both ways meet in performOn, which sets the options, runs the transfer
 * and fills the result through onBody and onHeader. Options stay on a handle between requests, and
 * performOn does not clear those for body, headers or HEAD, so a kept handle suits plain GETs
 * alone.
 */
#include "tests/support/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <thread>
#include <utility>

#include "tests/support/wait_until.h"

namespace testing_support {
namespace {

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // libcurl takes any other count as a failed write and aborts the transfer.
  return size * count;
}

std::string lowerCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * count);
  size_t colon = line.find(':');
  // libcurl passes one header line per call, the status line and the closing blank line among
  // them; lines without a colon are skipped. Only the first colon splits: "X-Range: 1:5" is stored
  // as "x-range" with "1:5".
  if (colon != std::string::npos) {
    std::string name = lowerCase(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    (*headers)[name] = value;
  }
  return size * count;
}

HttpResult performOn(CURL* c, const std::string& method, const std::string& url,
                     const std::string* body, const std::string* contentType, long timeoutSeconds,
                     const std::vector<std::string>* extraHeaders = nullptr) {
  HttpResult result;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // loopback only, whatever the environment says
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &result.headers);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> requestHeaders(nullptr,
                                                                             curl_slist_free_all);
  if (body != nullptr) {
    // libcurl keeps only the pointer, so the body must outlive the transfer; the explicit size
    // lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  if (contentType != nullptr) {
    // "Content-Type:" with no value makes libcurl send none at all.
    const std::string header =
        contentType->empty() ? "Content-Type:" : "Content-Type: " + *contentType;
    requestHeaders.reset(curl_slist_append(nullptr, header.c_str()));
  }
  if (extraHeaders != nullptr) {
    for (const std::string& header : *extraHeaders) {
      // release hands the list over before reset stores the head that curl_slist_append returns,
      // so reset never frees nodes still in use. A null list starts a new one.
      requestHeaders.reset(curl_slist_append(requestHeaders.release(), header.c_str()));
    }
  }
  if (requestHeaders) curl_easy_setopt(c, CURLOPT_HTTPHEADER, requestHeaders.get());
  // CUSTOMREQUEST changes only the verb's text; without NOBODY libcurl would wait for the body
  // that a HEAD answer announces but never carries.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    result.error = curl_easy_strerror(code);
    // The status stays 0 here even if a status line came before the failure, though headers and
    // body keep what arrived.
    return result;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  result.ok = true;
  return result;
}

HttpResult perform(const std::string& method, const std::string& url, const std::string* body,
                   const std::string* contentType, long timeoutSeconds) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    HttpResult result;
    result.error = "curl_easy_init failed";
    return result;
  }
  return performOn(curl.get(), method, url, body, contentType, timeoutSeconds);
}

}  // namespace

std::string HttpResult::Header(std::string name) const {
  auto it = headers.find(lowerCase(std::move(name)));
  return it == headers.end() ? "" : it->second;
}

HttpConnection::HttpConnection() : curl_(curl_easy_init()) {}

HttpConnection::~HttpConnection() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpResult HttpConnection::Get(const std::string& url, long timeoutSeconds) {
  if (curl_ == nullptr) {
    HttpResult result;
    result.error = "curl_easy_init failed";
    return result;
  }
  return performOn(static_cast<CURL*>(curl_), "GET", url, nullptr, nullptr, timeoutSeconds);
}

bool WaitHealthy(int metricsPort, std::chrono::milliseconds timeout) {
  // A refused connection leaves the status at 0, so it counts as not healthy yet; two seconds
  // bound a probe that gets no answer.
  return WaitUntil([&] { return HttpGet(LoopbackUrl(metricsPort, "/healthz"), 2).status == 200; },
                   timeout, std::chrono::milliseconds(20));
}

HttpResult HttpGet(const std::string& url, long timeoutSeconds) {
  return perform("GET", url, nullptr, nullptr, timeoutSeconds);
}

HttpResult HttpGetWith(const std::string& url, const std::vector<std::string>& headers,
                       long timeoutSeconds) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    HttpResult result;
    result.error = "curl_easy_init failed";
    return result;
  }
  return performOn(curl.get(), "GET", url, nullptr, nullptr, timeoutSeconds, &headers);
}

HttpResult HttpPostForm(const std::string& url, const std::string& body, long timeoutSeconds) {
  // With no content type given, libcurl itself labels POSTFIELDS data as a form.
  return perform("POST", url, &body, nullptr, timeoutSeconds);
}

HttpResult HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                       const std::string& contentType, long timeoutSeconds) {
  // For other methods body and contentType are dropped. A PUT goes out as POSTFIELDS data with the
  // verb replaced in performOn.
  const bool sendsBody = method == "POST" || method == "PUT";
  return perform(method, url, sendsBody ? &body : nullptr, sendsBody ? &contentType : nullptr,
                 timeoutSeconds);
}

}  // namespace testing_support
