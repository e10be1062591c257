/*
 * Sorts a song page into song list, nothing found or unrecognised by its title elements, its
 * outline element and a marker string. The Song methods obtain the parsed document and pass it to
 * the free functions, which do the judging. Parsing happens on first use, and the result stays
 * cached in doc_ until it is dropped.
 */
#include "vesk/internal/page.h"

#include <string>
#include <vector>

#include "vesk/internal/document.h"
#include "vesk/song.h"

namespace vesk {

Error htmlIsValid(const Document& doc) {
  std::vector<Element> titles;
  if (Error err = doc.Select(kTitleSelector, &titles)) return err;
  // The marker may straddle two title elements, so search their joined text.
  std::string text;
  for (Element title : titles) text += doc.TextContent(title);
  if (text.find(kTitleMarker) == std::string::npos) return ErrInvalidHTMLStateDetected;
  return {};
}

Error htmlIsNotFound(const Document& doc, bool* notFound) {
  *notFound = false;
  if (Error err = htmlIsValid(doc)) return err;
  std::vector<Element> outlines;
  if (Error err = doc.Select(kOutlineSelector, &outlines)) return err;
  // A single outline settles the matter before the marker is looked for, so a song list whose
  // markup also holds the marker is still a song list.
  if (outlines.size() == 1) return {};
  if (outlines.size() > 1) {
    return Error::New("too many #contents_outline(" + std::to_string(outlines.size()) + ")");
  }
  // Serialized markup, so that the marker counts wherever the site put it:
  // text, attribute, comment or script.
  std::string markup;
  if (Error err = doc.Serialize(&markup)) return err;
  if (markup.find(kNothingFoundMarker) == std::string::npos) return ErrInvalidHTMLStateDetected;
  *notFound = true;
  return {};
}

Error Song::GetDocument(const Document** doc) {
  if (doc_ == nullptr) {
    std::unique_ptr<Document> parsed;
    // A song without HTML is parsed as an empty page. A failed parse leaves doc_ null, so the next
    // call tries again.
    if (Error err = Document::Parse(HTML ? std::string_view(*HTML) : std::string_view(), &parsed,
                                    maxParsePieces_)) {
      *doc = nullptr;
      return err;
    }
    doc_ = std::move(parsed);
  }
  *doc = doc_.get();
  return {};
}

// Pointers handed out by GetDocument dangle after this.
void Song::DropDocument() { doc_.reset(); }

Error Song::HTMLIsValid() {
  const Document* doc = nullptr;
  if (Error err = GetDocument(&doc)) return err;
  return htmlIsValid(*doc);
}

Error Song::HTMLIsNotFound(bool* notFound) {
  *notFound = false;
  const Document* doc = nullptr;
  if (Error err = GetDocument(&doc)) return err;
  return htmlIsNotFound(*doc, notFound);
}

}  // namespace vesk
