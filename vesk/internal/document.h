// A parsed HTML page (HTML5 tree construction), owned by the Song it was
// parsed for. Kept out of the public headers so that users of the archive
// library never see the parser's types.
//
// Thread-safety: used by one thread at a time, like the Song that owns it
// (selectors are compiled on first use and kept in the document).
#ifndef VESK_INTERNAL_DOCUMENT_H_
#define VESK_INTERNAL_DOCUMENT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/error.h"

namespace vesk {

class Document;

// One element of a Document; a plain handle, valid while the document lives.
class Element {
 public:
  friend bool operator==(Element a, Element b) { return a.node_ == b.node_; }

 private:
  friend class Document;
  explicit Element(void* node) : node_(node) {}
  void* node_;  // the parser's node; opaque outside document.cc
};

class Document {
 public:
  // Parses `html` as UTF-8, without character-set detection. On success sets
  // *doc to the new document (owned by the caller). A parser failure returns
  // its error and leaves *doc alone. With maxPieces above 0, a page that
  // parses into more tokens (tags, runs of text, comments) and nodes than
  // that together is refused with an error of kind TooLarge, at a cost in
  // memory of about maxPieces pieces and the page's bytes.
  static Error Parse(std::string_view html, std::unique_ptr<Document>* doc, size_t maxPieces = 0);
  ~Document();

  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Sets *out to the elements below the document node that match the CSS
  // selector list `selector`, in document order. A selector that does not
  // compile returns an error and leaves *out empty.
  Error Select(std::string_view selector, std::vector<Element>* out) const;

  // Sets *out to the element children of `parent` that match `selector`, in
  // document order; deeper descendants never take part.
  Error SelectChildren(Element parent, std::string_view selector, std::vector<Element>* out) const;

  // Sets *match to whether `e` itself matches `selector`.
  Error Matches(Element e, std::string_view selector, bool* match) const;

  // The data of every text node below `e`, in document order; comments and
  // element markup add nothing.
  std::string TextContent(Element e) const;

  // The HTML5 serialization of each child of the document node (doctype,
  // comments, root element), concatenated into *out. A serializer failure
  // returns its error; *out is then unspecified.
  Error Serialize(std::string* out) const;

  struct Rep;
  Rep* rep() const { return rep_.get(); }

 private:
  explicit Document(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

}  // namespace vesk

#endif  // VESK_INTERNAL_DOCUMENT_H_
