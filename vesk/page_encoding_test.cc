/*
 * Tests the conversion of pages to UTF-8: which declaration wins, how broken sequences are
 * replaced and which pages come back byte for byte. Both tables run through PageAsUTF8, the first
 * compared with a decoded text and the second with the input itself. The last test hands a
 * converted page to the song extraction, to show that it reads like one served in UTF-8.
 */
#include "vesk/page_encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "vesk/internal/page.h"
#include "vesk/song.h"

namespace vesk {
namespace {

// "赤とんぼ" and "ふるさと" in the two encodings Japanese sites still serve.
const std::string kTitleSJIS = "\x90\xd4\x82\xc6\x82\xf1\x82\xda";
const std::string kTitleEUC = "\xc0\xd6\xa4\xc8\xa4\xf3\xa4\xdc";
const std::string kEntrySJIS = "\x82\xd3\x82\xe9\x82\xb3\x82\xc6";
const std::string kEntryEUC = "\xa4\xd5\xa4\xeb\xa4\xb5\xa4\xc8";

// The meta element is put in as given. Conversion does not rewrite it, so an expected page in
// UTF-8 still names Shift_JIS.
std::string listPage(const std::string& meta, const std::string& title, const std::string& entry) {
  return "<html><head>" + meta + "<title>" + title + "</title></head><body>" +
         "<div id=contents_outline><b>" + entry + "</b></div></body></html>";
}

TEST(PageEncodingTest, DecodesWhatThePageOrItsHeaderDeclares) {
  const std::string decoded = listPage("<meta charset=Shift_JIS>", "赤とんぼ", "ふるさと");
  // Pages with zero bytes are built with an explicit length, as a plain literal would end at the
  // first one. In the pair case d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. In
  // the invalid-bytes case 81 is broken off by a space, which is ASCII and so kept after the
  // U+FFFD, while the final 82 has no successor and becomes U+FFFD.
  const struct {
    const char* name;
    std::string page;
    std::string contentType;
    std::string want;
  } kCases[] = {
      {"meta charset", listPage("<meta charset=Shift_JIS>", kTitleSJIS, kEntrySJIS), "", decoded},
      {"meta http-equiv",
       listPage("<meta http-equiv=Content-Type content='text/html; charset=euc-jp'>", kTitleEUC,
                kEntryEUC),
       "",
       listPage("<meta http-equiv=Content-Type content='text/html; charset=euc-jp'>", "赤とんぼ",
                "ふるさと")},
      {"header", listPage("", kTitleEUC, kEntryEUC), "text/html; charset=EUC-JP",
       listPage("", "赤とんぼ", "ふるさと")},
      {"the header wins over the meta", listPage("<meta charset=Shift_JIS>", kTitleEUC, kEntryEUC),
       "text/html;charset=\"euc-jp\"", decoded},
      {"the byte order mark wins over the header", std::string("\xff\xfe<\0p\0>\0\x64\x8d", 10),
       "text/html; charset=Shift_JIS", "<p>赤"},
      {"a UTF-16 pair from the byte order mark", std::string("\xfe\xff\xd8\x3d\xde\x00\0!", 8), "",
       "😀!"},
      {"invalid bytes become U+FFFD, an ASCII byte is read again",
       "<meta charset=shift_jis>\x81 x\xa0y\x82", "",
       "<meta charset=shift_jis>\xef\xbf\xbd x\xef\xbf\xbdy\xef\xbf\xbd"},
      {"a lone surrogate and a cut-off unit", std::string("\xff\xfe\x00\xd8!\0?", 7), "",
       "\xef\xbf\xbd!\xef\xbf\xbd"},
      {"two code points from one Big5 sequence", "\x88\x62x", "text/html; charset=big5", "Ê̄x"},
      {"x-user-defined in a meta is windows-1252", "<meta charset=x-user-defined>\x80", "",
       "<meta charset=x-user-defined>€"},
      // Bytes as Python's iso-2022-jp codec writes them.
      {"ISO-2022-JP from a meta",
       "<meta charset=iso-2022-jp><title>\x1b$B@V$H$s$\x5c\x1b(B</title>", "",
       "<meta charset=iso-2022-jp><title>赤とんぼ</title>"},
      {"ISO-2022-JP from the header", "\x1b$B2?$b8+$D$+$i$J$$$*!J\x1b(B \x1b$B!0&X!0!K\x1b(B",
       "text/html; charset=ISO-2022-JP", "何も見つからないお（ ＾ω＾）"},
      {"ISO-2022-JP cut off in a character", "\x1b$B@V$", "text/html; charset=iso-2022-jp",
       "赤\xef\xbf\xbd"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string got = PageAsUTF8(c.page, c.contentType);
    EXPECT_EQ(got, c.want);
    // The page still declares its old encoding here. It is left alone because its bytes are now
    // valid UTF-8 or, for ISO-2022-JP, because no escape sequence remains.
    EXPECT_EQ(PageAsUTF8(got, c.contentType), got);  // decoded once for good
  }
}

// Valid UTF-8 stays as it is whatever the page declares. Other pages here stay because the choice
// falls on UTF-8: nothing declared, an unknown label, UTF-16 named in ASCII, a UTF-8 byte order
// mark, or a declaration past the prescan. The ISO-2022-JP page stays because its last byte is not
// 7-bit.
TEST(PageEncodingTest, KeepsUTF8AndUndeclaredPagesByteForByte) {
  const struct {
    const char* name;
    std::string page;
    std::string contentType;
  } kCases[] = {
      {"UTF-8 declared", listPage("<meta charset=utf-8>", "赤とんぼ", "ふるさと"),
       "text/html; charset=UTF-8"},
      {"another encoding declared, UTF-8 served",
       listPage("<meta charset=Shift_JIS>", "赤とんぼ", "ふるさと"), "text/html; charset=EUC-JP"},
      {"nothing declared, not UTF-8", listPage("", kTitleSJIS, kEntrySJIS), "text/html"},
      {"an unknown label", listPage("<meta charset=klingon>", kTitleSJIS, kEntrySJIS), ""},
      {"ISO-2022-JP, which is left alone", "<meta charset=iso-2022-jp>\x1b$B@V$H$s$\\\x1b(B\xff",
       ""},
      {"UTF-16 named in a meta", listPage("<meta charset=utf-16>", kTitleSJIS, kEntrySJIS), ""},
      {"a UTF-8 byte order mark", "\xef\xbb\xbf<p>\xff", "text/html; charset=Shift_JIS"},
      {"declared past the first 1024 bytes",
       std::string(1024, ' ') + listPage("<meta charset=Shift_JIS>", kTitleSJIS, kEntrySJIS), ""},
      {"empty", "", "text/html; charset=Shift_JIS"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PageAsUTF8(c.page, c.contentType), c.page);
  }
}

TEST(PageEncodingTest, ADecodedPageIsExtractedLikeItsUTF8Twin) {
  Song song(1, nullptr);
  song.HTML = PageAsUTF8(listPage("<meta charset=Shift_JIS>", kTitleSJIS, kEntrySJIS), "");
  ASSERT_FALSE(song.RegenerateSongEntriesFromHTML());
  // Asserted, because the next line indexes the first entry.
  ASSERT_EQ(song.Entries->size(), 1u);
  EXPECT_EQ((*song.Entries)[0]->Title, "ふるさと");
}

}  // namespace
}  // namespace vesk
