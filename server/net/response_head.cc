#include "server/net/response_head.h"

// Boost 1.74's headers rely on these without including them.
#include <ostream>
#include <utility>

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>

#include "base/ascii.h"
#include "server/net/response_headers.h"

namespace kelo::net {

namespace {

void appendStatusLine(unsigned version, int status, std::string* out) {
  namespace http = boost::beast::http;
  char line[] = "HTTP/1.1 200 ";
  line[5] = static_cast<char>('0' + version / 10 % 10);
  line[7] = static_cast<char>('0' + version % 10);
  line[9] = static_cast<char>('0' + status / 100 % 10);
  line[10] = static_cast<char>('0' + status / 10 % 10);
  line[11] = static_cast<char>('0' + status % 10);
  out->append(line, sizeof line - 1);
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out->append(reason.data(), reason.size());
  out->append("\r\n");
}

// Blanks at either end of a value are trimmed, and that includes the
// spaces a sanitized byte becomes.
bool becomesBlank(char c) {
  const char sent = SanitizeHeaderByte(c);
  return sent == ' ' || sent == '\t';
}

void appendField(std::string_view name, std::string_view value, std::string* out) {
  size_t first = 0, last = value.size();
  while (first < last && becomesBlank(value[first])) ++first;
  while (last > first && becomesBlank(value[last - 1])) --last;
  value = value.substr(first, last - first);
  // Sized once and written through a pointer: a head is a handful of short
  // fields, where each append's own checks cost as much as its bytes.
  const size_t at = out->size();
  out->resize(at + name.size() + value.size() + 4);
  char* p = out->data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  for (char c : value) *p++ = SanitizeHeaderByte(c);
  *p++ = '\r';
  *p = '\n';
}

void appendField(std::string_view name, uint64_t value, std::string* out) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  appendField(name, std::string_view(digits, static_cast<size_t>(end - digits)), out);
}

// Headers the listener writes itself, whatever the handler set.
bool listenersOwn(std::string_view name) {
  return base::EqualsFoldAscii(name, "Content-Length") || base::EqualsFoldAscii(name, "Connection");
}

}  // namespace

void AppendResponseHead(const Response& response, unsigned version, bool keepAlive,
                        std::string_view date, std::string* out) {
  const int status = ValidStatus(response.status);
  appendStatusLine(version, status, out);
  const auto& headers = response.headers;
  bool dated = false;
  for (size_t i = 0; i < headers.size(); ++i) {
    const std::string& name = headers[i].first;
    if (!ValidHeaderName(name) || listenersOwn(name)) continue;
    bool written = false;
    for (size_t j = 0; j < i && !written; ++j) {
      written = base::EqualsFoldAscii(headers[j].first, name);
    }
    if (written) continue;
    // Repeats follow the first of their name, as they did in the fields
    // these bytes were first written from.
    for (size_t j = i; j < headers.size(); ++j) {
      if (j == i || base::EqualsFoldAscii(headers[j].first, name)) {
        appendField(headers[j].first, headers[j].second, out);
      }
    }
    dated = dated || base::EqualsFoldAscii(name, "Date");
  }
  if (!dated) appendField("Date", date, out);
  if (StatusAllowsBody(status)) {
    appendField("Content-Length", response.file ? response.file->length : response.body.size(),
                out);
  }
  if (version >= 11 && !keepAlive) appendField("Connection", "close", out);
  if (version < 11 && keepAlive) appendField("Connection", "keep-alive", out);
  out->append("\r\n");
}

void AppendClosingHead(int status, std::string_view contentType, uint64_t length,
                       std::string_view date, std::string* out) {
  appendStatusLine(11, ValidStatus(status), out);
  appendField("Content-Type", contentType, out);
  appendField("Date", date, out);
  appendField("Connection", "close", out);
  appendField("Content-Length", length, out);
  out->append("\r\n");
}

}  // namespace kelo::net
