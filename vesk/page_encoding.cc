#include "vesk/page_encoding.h"

#include <iconv.h>
#include <myencoding/encoding.h>

#include <algorithm>
#include <cerrno>

#include "text/utf8.h"

namespace vesk {

namespace {

// Where the HTML standard's prescan for a meta declaration stops.
constexpr size_t kPrescanBytes = 1024;

bool isValidUTF8(std::string_view s) {
  while (!s.empty()) {
    char32_t rune = 0;
    s.remove_prefix(kelo::DecodeRune(s, &rune));
    if (rune == kelo::kInvalidRune) return false;
  }
  return true;
}

// Written by hand: the decoders hand out code points one at a time, and
// those that are no scalar value (a lone UTF-16 surrogate) must not reach
// the page as bytes that are not UTF-8.
void appendUTF8(unsigned long cp, std::string* out) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// What named the encoding declaredEncoding chose.
enum class Declaration { kByteOrderMark, kContentType, kMeta, kNone };

// The encoding the meta element of the page declares, as the HTML standard
// reads it; UTF-8 when it declares none that is known.
myencoding_t metaEncoding(std::string_view page, bool* declared) {
  myencoding_t encoding = myencoding_prescan_stream_to_determine_encoding(
      page.data(), std::min(page.size(), kPrescanBytes));
  *declared = encoding != MyENCODING_NOT_DETERMINED;
  switch (encoding) {
    // A page that can declare itself in ASCII is no UTF-16 page; the standard
    // reads these declarations as UTF-8 and windows-1252.
    case MyENCODING_UTF_16LE:
    case MyENCODING_UTF_16BE:
    case MyENCODING_NOT_DETERMINED:
      return MyENCODING_UTF_8;
    case MyENCODING_X_USER_DEFINED:
      return MyENCODING_WINDOWS_1252;
    default:
      return encoding;
  }
}

// The encoding the page declares, in the order of the HTML standard; UTF-8
// when it declares none that is known. `by` (may be null) gets what said so.
myencoding_t declaredEncoding(std::string_view page, std::string_view contentType, size_t* bom,
                              Declaration* by = nullptr) {
  Declaration ignored;
  if (by == nullptr) by = &ignored;
  *bom = 0;
  myencoding_t encoding = MyENCODING_UTF_8;
  if (myencoding_detect_bom(page.data(), page.size(), &encoding)) {
    *bom = encoding == MyENCODING_UTF_8 ? 3 : 2;
    *by = Declaration::kByteOrderMark;
    return encoding;
  }
  if (myencoding_extracting_character_encoding_from_charset(contentType.data(), contentType.size(),
                                                            &encoding)) {
    *by = Declaration::kContentType;
    return encoding;
  }
  bool declared = false;
  encoding = metaEncoding(page, &declared);
  *by = declared ? Declaration::kMeta : Declaration::kNone;
  return encoding;
}

std::string encodingName(myencoding_t encoding) {
  size_t length = 0;
  const char* name = myencoding_name_by_id(encoding, &length);
  return name == nullptr ? "an unknown encoding" : std::string(name, length);
}

// Decodes `in` byte by byte with Modest's decoder for `encoding`, one with
// no state beyond a sequence (neither UTF-16 nor ISO-2022-JP). The
// decoders leave error recovery to their caller: a byte that breaks off a
// sequence is given U+FFFD and, when it is ASCII, read again on its own, as
// the encoding standard has it.
std::string decode(std::string_view in, myencoding_t encoding) {
  myencoding_custom_f next = myencoding_get_function_by_id(encoding);
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  myencoding_result_t state = {};
  bool pending = false;  // inside a sequence
  for (size_t i = 0; i < in.size(); i++) {
    const auto byte = static_cast<unsigned char>(in[i]);
    switch (next(byte, &state)) {
      case MyENCODING_STATUS_OK:
        appendUTF8(state.result, &out);
        // Big5 gives two code points for a few sequences.
        if (state.result_aux != 0) appendUTF8(state.result_aux, &out);
        // The decoders keep the bytes of the last sequence; every one left
        // here starts afresh with each sequence.
        myencoding_result_clean(&state);
        pending = false;
        break;
      case MyENCODING_STATUS_CONTINUE:
        pending = true;
        break;
      default:
        appendUTF8(0xFFFD, &out);
        myencoding_result_clean(&state);
        if (pending && byte < 0x80) i--;
        pending = false;
        break;
    }
  }
  if (pending) appendUTF8(0xFFFD, &out);
  return out;
}

// Written by hand: Modest's UTF-16 decoders take a zero byte that starts a
// code unit for no byte at all, and every ASCII character starts with one in
// UTF-16BE.
std::string decodeUTF16(std::string_view in, bool bigEndian) {
  std::string out;
  out.reserve(in.size() * 3 / 2);
  auto unitAt = [&](size_t i) {
    const auto a = static_cast<unsigned char>(in[i]), b = static_cast<unsigned char>(in[i + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  size_t i = 0;
  for (; i + 1 < in.size(); i += 2) {
    unsigned long unit = static_cast<unsigned long>(unitAt(i));
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < in.size()) {
      const auto low = static_cast<unsigned long>(unitAt(i + 2));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUTF8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), &out);
        i += 2;
        continue;
      }
    }
    appendUTF8(unit, &out);  // a lone surrogate becomes U+FFFD there
  }
  if (i < in.size()) appendUTF8(0xFFFD, &out);
  return out;
}

// ISO-2022-JP through glibc's iconv: Modest's decoder never leaves a
// shifted state. A sequence iconv refuses becomes U+FFFD and decoding goes on
// after its first byte.
std::string decodeISO2022JP(std::string_view in) {
  std::string out;
  iconv_t cd = iconv_open("UTF-8", "ISO-2022-JP");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in);
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char buf[4096];
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    size_t done = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (done == static_cast<size_t>(-1) && errno != E2BIG) {
      appendUTF8(0xFFFD, &out);
      if (errno == EINVAL) break;  // cut off at the end
      ++src;
      --left;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string PageAsUTF8(std::string page, std::string_view contentType) {
  size_t bom = 0;
  myencoding_t encoding = declaredEncoding(page, contentType, &bom);
  // ISO-2022-JP is 7-bit, so valid UTF-8 as it stands: its escape sequences
  // tell it apart. Once decoded a page has none, and stays as it is.
  if (encoding == MyENCODING_ISO_2022_JP && page.find('\x1b') != std::string::npos &&
      std::all_of(page.begin(), page.end(), [](char c) { return (c & 0x80) == 0; })) {
    return decodeISO2022JP(page);
  }
  if (encoding == MyENCODING_UTF_8 || encoding == MyENCODING_ISO_2022_JP || isValidUTF8(page)) {
    return page;
  }
  std::string_view body = std::string_view(page).substr(bom);
  if (encoding == MyENCODING_UTF_16BE || encoding == MyENCODING_UTF_16LE) {
    return decodeUTF16(body, encoding == MyENCODING_UTF_16BE);
  }
  return decode(body, encoding);
}

std::string PageEncodingOf(std::string_view page, std::string_view contentType) {
  size_t bom = 0;
  Declaration by = Declaration::kNone;
  const myencoding_t encoding = declaredEncoding(page, contentType, &bom, &by);
  std::string text = encodingName(encoding);
  switch (by) {
    case Declaration::kByteOrderMark:
      return text + ", as its byte order mark says";
    case Declaration::kContentType: {
      text += ", as its Content-Type says";
      bool declared = false;
      if (const myencoding_t meta = metaEncoding(page, &declared); declared && meta != encoding) {
        text += " (its meta element says " + encodingName(meta) + ")";
      }
      return text;
    }
    case Declaration::kMeta:
      return text + ", as its meta element says";
    case Declaration::kNone:
      break;
  }
  return text + ", as it declares none";
}

}  // namespace vesk
