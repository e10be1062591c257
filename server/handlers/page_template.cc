#include "server/handlers/page_template.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_emitter.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <xxhash.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "server/handlers/page_buffer.h"
#include "server/handlers/page_dictionary.h"
#include "server/handlers/page_program.h"
#include "server/handlers/share_preview.h"
#include "server/handlers/theme_request.h"

// The names of the page's values, hashed once rather than at every render.
static const ctemplate::StaticTemplateString kJsonName = STS_INIT(kJsonName, "JSON");
static const ctemplate::StaticTemplateString kMaxIdName = STS_INIT(kMaxIdName, "MAX_ID");
static const ctemplate::StaticTemplateString kSeedName = STS_INIT(kSeedName, "SEED");
static const ctemplate::StaticTemplateString kStringName = STS_INIT(kStringName, "STRING");
static const ctemplate::StaticTemplateString kLineName = STS_INIT(kLineName, "LINE");
static const ctemplate::StaticTemplateString kBlankName = STS_INIT(kBlankName, "BLANK");
static const ctemplate::StaticTemplateString kTextName = STS_INIT(kTextName, "TEXT");
static const ctemplate::StaticTemplateString kBodyName = STS_INIT(kBodyName, "BODY");
static const ctemplate::StaticTemplateString kNoSourceName = STS_INIT(kNoSourceName, "NO_SOURCE");
static const ctemplate::StaticTemplateString kSourceName = STS_INIT(kSourceName, "SOURCE");
static const ctemplate::StaticTemplateString kSourceNoName = STS_INIT(kSourceNoName, "SOURCE_NO");
static const ctemplate::StaticTemplateString kSourceTitleName =
    STS_INIT(kSourceTitleName, "SOURCE_TITLE");

namespace kelo {
namespace {

constexpr char kAutoescapePragma[] = "{{%AUTOESCAPE";
constexpr char kHtmlAutoescape[] = "{{%AUTOESCAPE context=\"HTML\"}}";

// Appends to *out, so callers pass an empty string; after a failed read it may hold part of the
// file.
base::Error readFile(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr)
    return base::Error::New(base::Error::Kind::kIOError, "open " + path + ": " + strerror(errno));
  char buf[16384];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
  bool failed = ferror(f) != 0;
  // Saved first because fclose may overwrite errno.
  int readErrno = errno;
  fclose(f);
  if (failed)
    return base::Error::New(base::Error::Kind::kIOError,
                            "read " + path + ": " + strerror(readErrno));
  return {};
}

// Collects a page for the engine. Its escapers hand over most of a page one
// character at a time, which the engine's StringEmitter appends to a
// std::string one by one, checking room and writing a terminator each time;
// here a character is one store into the thread's page buffer, and the page
// is appended to the answer in one copy.
class PageEmitter final : public ctemplate::ExpandEmitter {
 public:
  // next_ and end_ are computed from buffer_, so it must stay declared before them: members are
  // initialized in declaration order.
  explicit PageEmitter(std::string* out)
      : out_(out), buffer_(kFirstRoom), next_(buffer_.Data()), end_(next_ + buffer_.Size()) {}
  PageEmitter(const PageEmitter&) = delete;
  PageEmitter& operator=(const PageEmitter&) = delete;
  // The page reaches *out only here. The destructor also runs when an expansion fails, which is
  // how the part rendered so far gets through.
  ~PageEmitter() override { out_->append(buffer_.Data(), written()); }

  void Emit(char c) override {
    if (next_ == end_) grow(1);
    *next_++ = c;
  }
  void Emit(const std::string& s) override { Emit(s.data(), s.size()); }
  void Emit(const char* s) override { Emit(s, strlen(s)); }
  void Emit(const char* s, size_t n) override {
    // Compares sizes rather than forming next_ + n, which could point past the buffer. With 4
    // bytes left, n = 10 grows and n = 4 fits exactly.
    if (static_cast<size_t>(end_ - next_) < n) grow(n);
    memcpy(next_, s, n);
    next_ += n;
  }

 private:
  static constexpr size_t kFirstRoom = 16 << 10;

  size_t written() const { return static_cast<size_t>(next_ - buffer_.Data()); }

  // Growing may move the storage, so the offset is taken first and both pointers are set anew. The
  // size asked for counts the bytes already written as well as the new ones.
  void grow(size_t more) {
    const size_t used = written();
    next_ = buffer_.Grow(used + more) + used;
    end_ = buffer_.Data() + buffer_.Size();
  }

  // Must outlive the emitter, whose destructor writes to it.
  std::string* const out_;
  PageBuffer buffer_;
  char* next_;
  char* end_;
};

}  // namespace

PageTemplate::PageTemplate(std::string name, std::unique_ptr<ctemplate::TemplateCache> cache,
                           std::unique_ptr<PageProgram> program, uint64_t identity)
    : name_(std::move(name)),
      identity_(identity),
      cache_(std::move(cache)),
      program_(std::move(program)) {}

// Defined here, where PageProgram and TemplateCache are complete types; the header only declares
// them, and unique_ptr needs the full type to delete.
PageTemplate::~PageTemplate() = default;

base::Error PageTemplate::Load(const std::string& path, std::unique_ptr<PageTemplate>* out) {
  std::string text;
  if (base::Error err = readFile(path, &text)) return err;
  return Parse(std::filesystem::path(path).filename().string(), std::move(text), out);
}

// The version becomes part of the template's text, not a value set at render time, so it also
// changes Identity().
base::Error PageTemplate::Load(const std::string& path, std::string_view assetVersion,
                               std::unique_ptr<PageTemplate>* out) {
  std::string text;
  if (base::Error err = readFile(path, &text)) return err;
  constexpr std::string_view kMarker = "{{ASSET_VERSION}}";
  // The search resumes behind the inserted version, so a marker inside the version itself is not
  // replaced again and the loop ends.
  for (size_t at = text.find(kMarker); at != std::string::npos;
       at = text.find(kMarker, at + assetVersion.size())) {
    text.replace(at, kMarker.size(), assetVersion);
  }
  return Parse(std::filesystem::path(path).filename().string(), std::move(text), out);
}

base::Error PageTemplate::Parse(const std::string& name, std::string text,
                                std::unique_ptr<PageTemplate>* out) {
  // Values must never reach the page unescaped, whatever the template says.
  if (text.find(kAutoescapePragma) == std::string::npos) text.insert(0, kHtmlAutoescape);
  auto cache = std::make_unique<ctemplate::TemplateCache>();
  // The cache finds a template by its name and strip mode together, so the render methods must
  // pass the same name_ and DO_NOT_STRIP.
  if (!cache->StringToTemplateCache(name, text, ctemplate::DO_NOT_STRIP)) {
    return base::Error::New("template: " + name + ": cannot parse the template");
  }
  // ExpandNoLoad works only on a frozen cache.
  cache->Freeze();
  // The cache keeps its parse to itself; the same text parses the same way
  // again, and that parse's dump is what the program is compiled from.
  std::string dump;
  {
    // Needed only for its dump and freed at the end of the block; a null parse leaves the dump
    // empty.
    const std::unique_ptr<ctemplate::Template> parsed(
        ctemplate::Template::StringToTemplate(text, ctemplate::DO_NOT_STRIP));
    if (parsed != nullptr) parsed->DumpToString(name.c_str(), &dump);
  }
  const uint64_t identity = XXH3_64bits(text.data(), text.size());
  // *out is first touched here, past every error return. The constructor is private, which rules
  // out make_unique.
  out->reset(new PageTemplate(name, std::move(cache), PageProgram::Compile(text, dump), identity));
  return {};
}

bool PageTemplate::Render(const Lyric& lyric, std::string* out) const {
  return Render(lyric, {}, out);
}

bool PageTemplate::Render(const Lyric& lyric, std::string_view origin, std::string* out) const {
  // A null program is no error: it selects the engine. Expand reports no result, so the compiled
  // route returns true.
  if (program_ == nullptr) return RenderThroughEngine(lyric, origin, out);
  const PageDictionary dict(lyric, origin);
  program_->Expand(dict, out);
  return true;
}

bool PageTemplate::RenderThroughEngine(const Lyric& lyric, std::string_view origin,
                                       std::string* out) const {
  // Built before the emitter, so that an exception from the dictionary leaves *out as it was.
  const PageDictionary dict(lyric, origin);
  PageEmitter page(out);
  return cache_->ExpandNoLoad(name_, ctemplate::DO_NOT_STRIP, &dict.Root(), nullptr, &page);
}

bool PageTemplate::RenderThroughEngineDictionary(const Lyric& lyric, std::string_view origin,
                                                 std::string* out) const {
  ctemplate::TemplateDictionary dict("lyric");
  FillLyricDictionary(lyric, &dict);
  // Goes into the same dictionary as the lyric's values, since the template reads both at its top
  // level.
  FillSharePreview(lyric, origin, &dict);
  return cache_->ExpandNoLoad(name_, ctemplate::DO_NOT_STRIP, &dict, nullptr, out);
}

void FillLyricDictionary(const Lyric& lyric, ctemplate::TemplateDictionary* dict) {
  dict->SetValue(kJsonName, lyric.JSON());
  dict->SetValue(kMaxIdName, std::to_string(lyric.MaxId));
  dict->SetValue(kSeedName, std::to_string(lyric.Seed));
  dict->SetValue(kStringName, lyric.String());
  // A section without a dictionary is hidden, so a lyric with no theme leaves out all of THEMED.
  if (!lyric.Theme.empty()) {
    ctemplate::TemplateDictionary* themed = dict->AddSectionDictionary("THEMED");
    themed->SetValue("THEME", lyric.Theme);
    themed->SetValue("THEME_QUERY", EncodeQueryValue(lyric.Theme));
    themed->SetValue("THEME_CARD_QUERY", ThemedCardQuery(lyric.Theme));
  }
  // Dictionaries of one section expand in the order they were added, which keeps the lines in
  // order. A sourced line, a blank and a fallback give three LINE entries: TEXT with SOURCE,
  // BLANK, and TEXT with NO_SOURCE.
  for (const LyricLine& line : lyric.Body) {
    ctemplate::TemplateDictionary* entry = dict->AddSectionDictionary(kLineName);
    if (line.IsBlank()) {
      entry->ShowSection(kBlankName);
      continue;
    }
    ctemplate::TemplateDictionary* text = entry->AddSectionDictionary(kTextName);
    // The lyric outlives the dictionary, so its lines need no copy.
    const std::string_view body = line.Body();
    text->SetValueWithoutCopy(kBodyName, ctemplate::TemplateString(body.data(), body.size()));
    // The line's source, unrelated to the URL origin that the render methods take.
    const std::optional<LyricSource> origin = line.Source();
    if (!origin) {
      text->ShowSection(kNoSourceName);
      continue;
    }
    ctemplate::TemplateDictionary* source = text->AddSectionDictionary(kSourceName);
    source->SetValue(kSourceNoName, std::to_string(origin->No));
    // `origin` ends with this pass but the title is read at expansion, so the title's characters
    // must belong to the lyric. The number above is a temporary string, hence SetValue, which
    // copies.
    source->SetValueWithoutCopy(
        kSourceTitleName, ctemplate::TemplateString(origin->Title.data(), origin->Title.size()));
  }
}

}  // namespace kelo
