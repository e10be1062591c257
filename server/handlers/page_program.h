// The page template compiled once into a flat list of steps, expanded
// straight from a PageDictionary's values.
//
// Expanding through the engine walked its tree of nodes for every page,
// asked the dictionary for every name by its bytes through virtual calls and
// a heap-made iterator per section, and escaped every value one run at a
// time into an emitter: about three quarters of a page's cost. The program
// is the engine's own parse of the template, read from the engine's dump of
// it, where every value shows the escaping that contextual auto-escaping
// chose for the place it stands in. Its steps are text, a value with that
// escaping, and a section over the steps up to its end, each name resolved
// once for the kind of level it stands at. Values are escaped by tables
// built from the engine's own modifiers, byte by byte.
//
// A template the program does not cover stays with the engine: one that
// includes another, has a separator section, or escapes a value any other
// way than for HTML text (:h), for <pre> (:p) or not at all (:none, and the
// built-ins, which the engine writes as they are). page_dictionary_test and
// page_program_test hold the program to the engine byte for byte.
//
// Thread-safety: immutable once compiled; any number of threads may expand
// it at once.
#ifndef SERVER_HANDLERS_PAGE_PROGRAM_H_
#define SERVER_HANDLERS_PAGE_PROGRAM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/handlers/page_dictionary.h"

namespace kelo {

class PageProgram {
 public:
  // The program of template `text` as the engine parsed it, from the
  // engine's dump of that parse; null when the template uses something the
  // program does not cover.
  static std::unique_ptr<PageProgram> Compile(std::string_view text, std::string_view dump);

  // Appends the page of `dict` to *out.
  void Expand(const PageDictionary& dict, std::string* out) const;

 private:
  enum class Escape : uint8_t { kNone, kHtml, kPre };
  // Each name and section is resolved for where it stands once, here; a
  // section never shown where it stands, and a value that is always empty,
  // leave no step at all. Each step writes the template's text that comes
  // before it, and then its value or its section; a text step only its text.
  struct Step {
    enum class Op : uint8_t { kText, kValue, kSection } op;
    Escape escape = Escape::kNone;
    PageDictionary::Name name = PageDictionary::Name::kOther;  // kValue: as ValueAt gives it
    PageDictionary::LevelKind children = PageDictionary::LevelKind::kLyric;  // kSection
    PageDictionary::LevelKind owner = PageDictionary::LevelKind::kLyric;     // kSection
    uint32_t at = 0;    // the text's offset in text_
    uint32_t size = 0;  // and its length
    uint32_t end = 0;   // kSection: the index of the step after it
  };

  // The steps laid out for one shape of page (PageDictionary::Shape): each
  // section that shows on it replaced by its steps and each one that does
  // not left out, the texts that then follow each other joined into one,
  // and each LINE a loop over Body whose steps are laid out for each shape
  // of entry. A page then writes a few long texts and its values, with
  // nothing to decide between them but the shape of each line.
  struct Op {
    enum class Kind : uint8_t { kText, kValue, kLoop } kind;
    Escape escape = Escape::kNone;
    PageDictionary::Name name = PageDictionary::Name::kOther;  // kValue
    uint32_t at = 0;    // kText: the text's offset in laidOutText_; kLoop: its index in loops_
    uint32_t size = 0;  // kText: its length
  };
  struct Ops {
    uint32_t from = 0, to = 0;  // in ops_
  };
  // A LINE's steps for an entry that holds a line, a blank and a fallback.
  struct Loop {
    Ops byEntry[3];
  };
  static constexpr size_t entryIndex(const PageDictionary::Shape& shape) {
    return shape.blank ? 1 : shape.fallback ? 2 : 0;
  }
  static constexpr size_t pageIndex(const PageDictionary::Shape& shape) {
    return (shape.shareUrls ? 2 : 0) + (shape.themed ? 1 : 0);
  }

  class Expansion;

  // Steps [from, to) at entry `entry` of the lyric's Body.
  void expand(uint32_t from, uint32_t to, uint32_t entry, Expansion& page) const;

  // Lays out steps [from, to) for `shape` at the end of *ops; false when the
  // layout grows past its bounds (a template of LINEs nested many deep),
  // and the page is then expanded step by step.
  bool layOut(uint32_t from, uint32_t to, PageDictionary::Shape shape, std::vector<Op>* ops);
  // The laid-out `ops` at entry `entry` of Body, on a page of `shape`.
  void run(Ops ops, uint32_t entry, PageDictionary::Shape shape, Expansion& page) const;

  std::string text_;  // the steps' texts, back to back, and a block of spare bytes
  std::vector<Step> steps_;
  // Empty when the layout outgrew its bounds.
  std::string laidOutText_;  // the laid-out texts, and a block of spare bytes
  std::vector<Op> ops_;
  std::vector<Loop> loops_;
  Ops pages_[4];  // by pageIndex
  bool laidOut_ = false;
};

}  // namespace kelo

#endif  // SERVER_HANDLERS_PAGE_PROGRAM_H_
