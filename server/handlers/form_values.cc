#include "server/handlers/form_values.h"

#include <cstddef>

namespace kelo {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `in` with "+" as a space. False on a "%" that is not
// followed by two hexadecimal digits.
bool unescape(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> FirstFormValue(std::string_view encoded, std::string_view name) {
  std::string key;
  std::string value;
  while (!encoded.empty()) {
    size_t amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!unescape(rawKey, &key) || key != name) continue;
    if (!unescape(rawValue, &value)) continue;
    return value;
  }
  return std::nullopt;
}

bool HasFormBody(const net::Request& request) {
  if (request.method != "POST" && request.method != "PUT") return false;
  std::string_view type = request.Header("Content-Type");
  type = trim(type.substr(0, type.find(';')));
  return equalsIgnoreCase(type, "application/x-www-form-urlencoded");
}

std::optional<std::string> FormValue(const net::Request& request, std::string_view name) {
  if (HasFormBody(request)) {
    if (auto v = FirstFormValue(request.body, name)) return v;
  }
  return FirstFormValue(request.rawQuery, name);
}

}  // namespace kelo
