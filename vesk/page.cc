#include "vesk/internal/document.h"
#include "vesk/song.h"

namespace vesk {

// STUB: replaced by the page tests.
Error Song::GetDocument(const Document**) { return Error::New("not implemented"); }
Error Song::HTMLIsValid() { return Error::New("not implemented"); }
Error Song::HTMLIsNotFound(bool*) { return Error::New("not implemented"); }

}  // namespace vesk
