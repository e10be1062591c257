// The lyric page: the HTML template "tmpl/index.html", parsed once at start-up
// and rendered for every page request.
//
// The template sees these names (ctemplate markers), and nothing else:
//   {{MAX_ID}}            the lyric's MaxId
//   {{SEED}}              the lyric's Seed
//   {{STRING}}            the lyric as plain text, lines joined by line feeds;
//                         the default HTML escaping turns line feeds into
//                         spaces, so inside <pre> write {{STRING:pre_escape}}
//   {{JSON}}              the lyric's JSON document; meant for a
//                         <script type="application/json"> element, where it
//                         must be written {{JSON:none}} (see below)
//   {{#LINE}}...{{/LINE}} repeated once per entry of Body, top to bottom;
//                         inside it exactly one of:
//     {{#BLANK}}...{{/BLANK}}  an empty entry (a blank line between stanzas)
//     {{#TEXT}}...{{/TEXT}}    a line of text, with
//       {{BODY}}                 the line's text
//       {{#SOURCE}}...{{/SOURCE}}        shown when the line has a source:
//         {{SOURCE_NO}}                  the song number
//         {{SOURCE_TITLE}}               the title of the song's entry
//       {{#NO_SOURCE}}...{{/NO_SOURCE}}  shown for a fallback line
// and the link-preview names that share_preview.h lists.
//
// Every value is escaped by the engine for the place it is written in
// (contextual auto-escaping; a template without an AUTOESCAPE pragma is parsed
// as if it began with {{%AUTOESCAPE context="HTML"}}). The one exception is
// {{JSON:none}}: the document already writes <, > and & as \u003c, \u003e and
// \u0026, so it can never close the script element it stands in, and escaping
// it again for JavaScript would break it as JSON.
#ifndef SERVER_HANDLERS_PAGE_TEMPLATE_H_
#define SERVER_HANDLERS_PAGE_TEMPLATE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/lyric/lyric.h"

namespace ctemplate {
class TemplateCache;
class TemplateDictionary;
}  // namespace ctemplate

namespace kelo {

class PageProgram;

// Thread-safety: once loaded, Render may be called from any number of threads
// at once.
class PageTemplate {
 public:
  ~PageTemplate();
  PageTemplate(const PageTemplate&) = delete;
  PageTemplate& operator=(const PageTemplate&) = delete;

  // Reads the file at `path` and parses it, named after the file's base name.
  // On success returns no error and sets *out (owned by the caller). A file
  // that can't be read, or doesn't parse, gives an error naming the file;
  // *out is then left unchanged.
  static base::Error Load(const std::string& path, std::unique_ptr<PageTemplate>* out);

  // As Load, with every "{{ASSET_VERSION}}" of the file replaced by
  // `assetVersion` before parsing (AssetVersion of the static files), so
  // that the page's asset addresses change with the files. Without it the
  // marker is a name set nowhere and renders empty.
  static base::Error Load(const std::string& path, std::string_view assetVersion,
                          std::unique_ptr<PageTemplate>* out);

  // Parses `text` as a template named `name`; results as Load.
  static base::Error Parse(const std::string& name, std::string text,
                           std::unique_ptr<PageTemplate>* out);

  // Renders the page of `lyric`, appending it to *out. Returns false when
  // rendering fails; what was rendered before the failure stays in *out.
  // Raises what lyric.JSON() raises, before anything is appended.
  bool Render(const Lyric& lyric, std::string* out) const;

  // As above, with the link-preview values of share_preview.h; `origin` as
  // RequestOrigin gives it (empty: no absolute URLs).
  bool Render(const Lyric& lyric, std::string_view origin, std::string* out) const;

  // Whether pages render from the compiled program (page_program.h) rather
  // than through the engine, which renders the templates it does not cover.
  bool Compiled() const { return program_ != nullptr; }

  // A hash of the text the template was parsed from: pages of one lyric
  // from templates of the same identity are the same bytes.
  uint64_t Identity() const { return identity_; }

  // As Render, through the engine from the page's own dictionary.
  bool RenderThroughEngine(const Lyric& lyric, std::string_view origin, std::string* out) const;

  // As Render, from the engine's own dictionary filled by FillLyricDictionary
  // and FillSharePreview: the reference the page's own dictionary
  // (page_dictionary.h) is tested against byte for byte, several times
  // slower.
  bool RenderThroughEngineDictionary(const Lyric& lyric, std::string_view origin,
                                     std::string* out) const;

 private:
  PageTemplate(std::string name, std::unique_ptr<ctemplate::TemplateCache> cache,
               std::unique_ptr<PageProgram> program, uint64_t identity);

  const std::string name_;
  const uint64_t identity_;
  const std::unique_ptr<ctemplate::TemplateCache> cache_;  // frozen after parsing
  const std::unique_ptr<PageProgram> program_;             // null: the engine renders
};

// Fills `dict` with the values named above for `lyric`, as the engine's own
// dictionary holds them; the reference for PageDictionary. The lines' texts
// and titles are referred to, not copied, so `dict` must not outlive
// `lyric`. Raises what lyric.JSON() raises.
void FillLyricDictionary(const Lyric& lyric, ctemplate::TemplateDictionary* dict);

}  // namespace kelo

#endif  // SERVER_HANDLERS_PAGE_TEMPLATE_H_
