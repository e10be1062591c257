#include <memory>
#include <string>
#include <vector>

#include "vesk/internal/document.h"
#include "vesk/internal/page.h"
#include "vesk/song.h"

namespace vesk {

namespace {

// Each CR LF becomes one LF, then each CR left over becomes one LF, so that
// CR CR LF gives two line feeds.
std::string normaliseLineEnds(const std::string& text) {
  std::string crlf;
  crlf.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    crlf += text[i];
  }
  for (char& c : crlf) {
    if (c == '\r') c = '\n';
  }
  return crlf;
}

// The state of one extraction: the entries gathered so far, the entry opened
// last (owned by `entries`), and the error that stopped the walk.
struct OutlineWalk {
  explicit OutlineWalk(const Document& document) : doc(document) {}

  // The per-element step: a `b` opens an entry, a lyric `div` attaches its
  // text to the entry opened last (the last one wins), anything else is
  // passed over. Returns false to stop the walk, with `err` set. `index` is
  // the element's position in the selection; the step does not need it.
  bool handleOutlineChild(size_t index, Element e) {
    (void)index;
    bool isEntry = false;
    if (Error matchErr = doc.Matches(e, kEntrySelector, &isEntry)) {
      err = matchErr;
      return false;
    }
    if (isEntry) {
      auto next = std::make_unique<SongEntry>();
      next->Title = doc.TextContent(e);
      next->HasLyric = false;
      entry = next.get();
      entries.push_back(std::move(next));
      return true;
    }
    bool isLyric = false;
    if (Error matchErr = doc.Matches(e, kLyricSelector, &isLyric)) {
      err = matchErr;
      return false;
    }
    if (!isLyric) return true;
    if (entry == nullptr) {
      err = Error::New("unknown lyric");
      return false;
    }
    entry->HasLyric = true;
    entry->AttachLyric(std::make_shared<SongLyric>(normaliseLineEnds(doc.TextContent(e))));
    return true;
  }

  const Document& doc;
  SongEntry* entry = nullptr;
  Song::EntryList entries;
  Error err;
};

}  // namespace

Error Song::RegenerateSongEntriesFromHTML() {
  bool notFound = false;
  if (Error err = HTMLIsNotFound(&notFound)) return err;
  if (notFound) {
    Entries.emplace();
    return {};
  }

  const Document* doc = nullptr;
  if (Error err = GetDocument(&doc)) return err;  // cached by the test above
  std::vector<Element> outlines;
  if (Error err = doc->Select(kOutlineSelector, &outlines)) return err;
  if (outlines.size() != 1) return ErrInvalidHTMLStateDetected;  // ruled out by the test above
  std::vector<Element> children;
  if (Error err = doc->SelectChildren(outlines[0], kOutlineChildSelector, &children)) return err;

  OutlineWalk walk(*doc);
  for (size_t i = 0; i < children.size(); i++) {
    if (!walk.handleOutlineChild(i, children[i])) break;
  }
  if (walk.err) return walk.err;
  Entries = std::move(walk.entries);
  return {};
}

}  // namespace vesk
