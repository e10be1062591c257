#include <curl/curl.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "vesk/page_encoding.h"
#include "vesk/song.h"
#include "vesk/vesk.h"

namespace vesk {

namespace {

constexpr long kMaxRedirects = 10;

// curl_global_init is not safe to race with itself or with other curl calls;
// a function-local static runs it exactly once, whichever thread comes first.
CURLcode globalInit() {
  static const CURLcode kResult = curl_global_init(CURL_GLOBAL_DEFAULT);
  return kResult;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Fetch {
  std::string body;
  int64_t headArrived = 0;
  bool haveHead = false;
};

size_t onBody(char* data, size_t size, size_t count, void* ctx) {
  static_cast<Fetch*>(ctx)->body.append(data, size * count);
  return size * count;
}

// The blank line that ends a response head. With redirects followed, the last
// head before the body is the answer's own, so the last one wins.
size_t onHeader(char* data, size_t size, size_t count, void* ctx) {
  size_t len = size * count;
  if ((len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n')) {
    auto* fetch = static_cast<Fetch*>(ctx);
    fetch->headArrived = nowSeconds();
    fetch->haveHead = true;
  }
  return len;
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

Error curlError(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') text += std::string(": ") + detail;
  return Error::New(std::move(text));
}

}  // namespace

Error Vesk::GetSongFromRemote(int64_t n, std::unique_ptr<Song>* song) {
  song->reset();
  // Without a base the address would be taken for a host name of its own.
  if (remoteBase_.empty()) return Error::New("remote base address is not set");
  if (CURLcode code = globalInit(); code != CURLE_OK) return curlError(code, nullptr);

  char page[64];
  std::snprintf(page, sizeof page, "songlist.php?key=no%%3A%" PRId64, n);
  const std::string url = remoteBase_ + page;

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (curl == nullptr) return Error::New("cannot create HTTP client");
  Fetch fetch;
  char detail[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // An empty list offers every coding this libcurl can undo (gzip among them)
  // and decodes the answer.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A redirect is the remote site's word: it may lead to another web page,
  // never to a local file or another protocol.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Several threads may fetch at once; signals are process-wide.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &fetch);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &fetch);

  if (CURLcode code = curl_easy_perform(c); code != CURLE_OK) return curlError(code, detail);

  auto fetched = std::make_unique<Song>(n, this);
  fetched->Received = fetch.haveHead ? fetch.headArrived : nowSeconds();
  const char* contentType = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &contentType);
  fetched->HTML = PageAsUTF8(std::move(fetch.body), contentType != nullptr ? contentType : "");
  *song = std::move(fetched);
  return {};
}

}  // namespace vesk
