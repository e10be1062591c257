#include "server/handlers/handlers.h"

#include <glog/logging.h>
#include <stdio.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <utility>

#include "server/handlers/form_values.h"
#include "server/handlers/seed_scan.h"
#include "server/handlers/seed_source.h"
#include "server/logging/logging.h"

namespace kelo {

std::unique_ptr<Lyric> LyricHandlers::getLyric(const net::Request& request) const {
  int64_t seed = 0;
  std::optional<std::string> r = FormValue(request, "r");
  const bool seeded = r && ScanSeed(*r, &seed);
  std::unique_ptr<Lyric> lyric = seeded ? NewLyric(df_, seed, texts_) : randomLyricChan_->Take();
  if (observer_) observer_(*lyric, seeded);
  return lyric;
}

void LyricHandlers::indexHandler(net::Response& response, const net::Request& request) const {
  std::unique_ptr<Lyric> lyric = getLyric(request);
  // Rendered aside first so that a raise leaves the response untouched.
  std::string page;
  (void)tpl_->Render(*lyric, &page);
  response.status = 200;
  response.SetHeader("Content-Type", kHtmlContentType);
  response.body = std::move(page);
}

void LyricHandlers::generateHandler(net::Response& response, const net::Request& request) const {
  std::unique_ptr<Lyric> lyric = getLyric(request);
  std::string json = lyric->JSON();
  response.status = 200;
  response.SetHeader("Content-Type", kJsonContentType);
  response.body = std::move(json);
}

void abortWith(const std::string& text) {
  logging::Flush();
  fprintf(stderr, "%s\n", text.c_str());
  fflush(stderr);
  // Other threads keep running until the very end, so no destructor may run.
  _exit(2);
}

void generator(vesk::Vesk* df, LyricTexts* texts, LyricQueue* randomLyricChan) {
  int64_t maxId = 0;
  if (vesk::Error err = df->GetLocalMaxId(&maxId)) abortWith(err.Text());
  if (maxId == 0) LOG(FATAL) << "invalid local-max-id";

  SeedSource rng(static_cast<uint64_t>(NowNanos()));
  for (;;) {
    std::unique_ptr<Lyric> lyric;
    try {
      lyric = NewLyric(df, rng.NextSeed(), texts);
    } catch (const std::exception& e) {
      abortWith(e.what());
    }
    randomLyricChan->Put(std::move(lyric));
  }
}

}  // namespace kelo
