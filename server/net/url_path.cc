/*
 * Converts URL paths between their escaped, decoded and clean forms. Cleaning and decoding are
 * separate steps: CleanPath treats "%" as an ordinary byte, so "%2e%2e" counts as a parent element
 * only if it was decoded first. Both public decoders run the same loop and differ only in what
 * becomes of "+".
 */
#include "server/net/url_path.h"

#include <vector>

namespace kelo::net {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> elements;
  size_t start = 0;
  // The start may equal the size, for an empty path or after a trailing slash. That gives an empty
  // element, which is skipped, and the next start, size + 1, ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    start = end + 1;
  }
  std::string clean;
  for (std::string_view element : elements) {
    clean += '/';
    clean += element;
  }
  // A trailing slash names a directory (and a subtree pattern), so keep it.
  if (clean.empty() || (!path.empty() && path.back() == '/')) clean += '/';
  return clean;
}

namespace {

bool unescape(std::string_view raw, bool plusIsSpace, std::string* out) {
  out->clear();
  out->reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+' && plusIsSpace) {
      out->push_back(' ');
    } else if (c != '%') {
      out->push_back(c);
    } else {
      // Both digits must lie inside the input: in "/%4" the "%" is at 1 and the size is 3, so 1 +
      // 2 >= 3 rejects it.
      if (i + 2 >= raw.size()) return false;
      int high = hexValue(raw[i + 1]);
      int low = hexValue(raw[i + 2]);
      if (high < 0 || low < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out->push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> UnescapePath(std::string_view raw) {
  std::string out;
  if (!unescape(raw, /*plusIsSpace=*/false, &out)) return std::nullopt;
  return out;
}

bool UnescapeFormComponent(std::string_view raw, std::string* out) {
  return unescape(raw, /*plusIsSpace=*/true, out);
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // Where char is signed, bytes from 0x80 up are negative and would index outside kHex;
    // unsigned, 0xE6 splits into 14 and 6 and becomes "%E6".
    auto u = static_cast<unsigned char>(c);
    bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                std::string_view("-_.~/$&+,:;=@").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace kelo::net
