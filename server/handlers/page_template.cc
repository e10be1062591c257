#include "server/handlers/page_template.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>

#include "server/handlers/share_preview.h"

namespace kelo {
namespace {

constexpr char kAutoescapePragma[] = "{{%AUTOESCAPE";
constexpr char kHtmlAutoescape[] = "{{%AUTOESCAPE context=\"HTML\"}}";

vesk::Error readFile(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return vesk::Error::New("open " + path + ": " + strerror(errno));
  char buf[16384];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool failed = ferror(f) != 0;
  int readErrno = errno;
  fclose(f);
  if (failed) return vesk::Error::New("read " + path + ": " + strerror(readErrno));
  return {};
}

}  // namespace

PageTemplate::PageTemplate(std::string name, std::unique_ptr<ctemplate::TemplateCache> cache)
    : name_(std::move(name)), cache_(std::move(cache)) {}

PageTemplate::~PageTemplate() = default;

vesk::Error PageTemplate::Load(const std::string& path, std::unique_ptr<PageTemplate>* out) {
  std::string text;
  if (vesk::Error err = readFile(path, &text)) return err;
  return Parse(std::filesystem::path(path).filename().string(), std::move(text), out);
}

vesk::Error PageTemplate::Parse(const std::string& name, std::string text,
                                std::unique_ptr<PageTemplate>* out) {
  // Values must never reach the page unescaped, whatever the template says.
  if (text.find(kAutoescapePragma) == std::string::npos) text.insert(0, kHtmlAutoescape);
  auto cache = std::make_unique<ctemplate::TemplateCache>();
  if (!cache->StringToTemplateCache(name, text, ctemplate::DO_NOT_STRIP)) {
    return vesk::Error::New("template: " + name + ": cannot parse the template");
  }
  cache->Freeze();
  out->reset(new PageTemplate(name, std::move(cache)));
  return {};
}

bool PageTemplate::Render(const Lyric& lyric, std::string* out) const {
  return Render(lyric, {}, out);
}

bool PageTemplate::Render(const Lyric& lyric, std::string_view origin, std::string* out) const {
  ctemplate::TemplateDictionary dict("lyric");
  FillLyricDictionary(lyric, &dict);
  FillSharePreview(lyric.Seed, lyric.String(), origin, &dict);
  return cache_->ExpandNoLoad(name_, ctemplate::DO_NOT_STRIP, &dict, nullptr, out);
}

void FillLyricDictionary(const Lyric& lyric, ctemplate::TemplateDictionary* dict) {
  dict->SetValue("JSON", lyric.JSON());
  dict->SetValue("MAX_ID", std::to_string(lyric.MaxId));
  dict->SetValue("SEED", std::to_string(lyric.Seed));
  dict->SetValue("STRING", lyric.String());
  for (const LyricLine& line : lyric.Body) {
    ctemplate::TemplateDictionary* entry = dict->AddSectionDictionary("LINE");
    if (line.IsBlank()) {
      entry->ShowSection("BLANK");
      continue;
    }
    ctemplate::TemplateDictionary* text = entry->AddSectionDictionary("TEXT");
    const std::string_view body = line.Body();
    text->SetValue("BODY", ctemplate::TemplateString(body.data(), body.size()));
    const std::optional<LyricSource> origin = line.Source();
    if (!origin) {
      text->ShowSection("NO_SOURCE");
      continue;
    }
    ctemplate::TemplateDictionary* source = text->AddSectionDictionary("SOURCE");
    source->SetValue("SOURCE_NO", std::to_string(origin->No));
    source->SetValue("SOURCE_TITLE",
                     ctemplate::TemplateString(origin->Title.data(), origin->Title.size()));
  }
}

}  // namespace kelo
