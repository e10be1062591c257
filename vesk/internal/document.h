// A parsed HTML page (HTML5 tree construction), owned by the Song it was
// parsed for. Kept out of the public headers so that users of the archive
// library never see the parser's types.
#ifndef VESK_INTERNAL_DOCUMENT_H_
#define VESK_INTERNAL_DOCUMENT_H_

#include <memory>
#include <string_view>

#include "vesk/error.h"

namespace vesk {

class Document {
 public:
  // Parses `html` as UTF-8, without character-set detection.
  static Error Parse(std::string_view html, std::unique_ptr<Document>* doc);
  ~Document();

  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  struct Rep;
  Rep* rep() const { return rep_.get(); }

 private:
  explicit Document(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

}  // namespace vesk

#endif  // VESK_INTERNAL_DOCUMENT_H_
