#include "vesk/internal/document.h"

namespace vesk {

struct Document::Rep {};

Document::Document(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
Document::~Document() = default;

Error Document::Parse(std::string_view, std::unique_ptr<Document>*) {
  return Error::New("not implemented");  // STUB: replaced by the page parser
}

}  // namespace vesk
