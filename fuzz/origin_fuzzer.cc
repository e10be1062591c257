// Feeds arbitrary bytes to what decides the origin that share tags and
// absolute URLs name: the -public_url option (ParsePublicUrl) and a
// request's scheme and Host (RequestOrigin). The input is a URL, or a Host
// value after its first byte, which picks the scheme. Besides not crashing:
// - an accepted URL gives an origin "http://" or "https://" and a lower-case
//   host IsValidHost accepts, with no final "/", which parses again to
//   itself, as does that origin with a final "/"; a refused one leaves the
//   origin as it was and says why;
// - an origin taken from a request is empty unless its Host is allowed, and
//   otherwise, parsed as the option would be, that same origin, and it names
//   the request's scheme; a public origin always wins over the request's;
// - a share preview's URL and image begin with the origin, or are empty with
//   it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/handlers/share_preview.h"
#include "server/net/http.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool lowerCase(std::string_view text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

void checkOrigin(const std::string& origin) {
  const bool https = origin.starts_with("https://");
  check(https || origin.starts_with("http://"));
  const std::string_view host = std::string_view(origin).substr(https ? 8 : 7);
  check(kelo::IsValidHost(host) && lowerCase(host) && !host.ends_with('/'));
  std::string again = "unchanged";
  check(!kelo::ParsePublicUrl(origin, &again) && again == origin);
  again = "unchanged";
  check(!kelo::ParsePublicUrl(origin + "/", &again) && again == origin);
}

void checkPreview(std::string_view origin) {
  const kelo::SharePreview preview(42, std::string_view("line\nline"), origin);
  if (origin.empty()) {
    check(preview.Url.empty() && preview.Image.empty());
  } else {
    check(std::string_view(preview.Url).starts_with(origin));
    check(std::string_view(preview.Image).starts_with(origin));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string origin = "unchanged";
  if (kelo::base::Error err = kelo::ParsePublicUrl(in, &origin)) {
    check(origin == "unchanged" && !err.Text().empty());
  } else {
    checkOrigin(origin);
    checkPreview(origin);
  }

  if (size == 0) return 0;
  kelo::net::Request request;
  request.scheme = data[0] & 1 ? "https" : "http";
  request.headers.emplace_back(data[0] & 2 ? "host" : "Host", in.substr(1));
  // No Host is named unless -allowed_hosts admits it; here the option names
  // the Host itself, where it would take it.
  check(kelo::RequestOrigin("", {}, request).empty());
  std::vector<std::string> allowed;
  if (kelo::ParseAllowedHosts(in.substr(1), &allowed)) allowed.clear();
  const std::string fromRequest = kelo::RequestOrigin("", allowed, request);
  if (!fromRequest.empty()) {
    checkOrigin(fromRequest);
    check(fromRequest.starts_with(request.scheme + "://"));
  }
  checkPreview(fromRequest);
  check(kelo::RequestOrigin("https://kelo.test", allowed, request) == "https://kelo.test");
  return 0;
}
