// The lyric service: composes lyrics from the archive "kelo.db" and serves
// them over HTTP and FastCGI with one route table. Runs until it is killed or
// a listener fails; see the start-up order in main.
#include <glog/logging.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "server/flags/flag_set.h"
#include "server/flags/values.h"
#include "server/handlers/handlers.h"
#include "server/handlers/page_template.h"
#include "server/logging/logging.h"
#include "server/lyric/lyric_cache.h"
#include "server/net/fcgi_server.h"
#include "server/net/http_server.h"
#include "server/net/router.h"
#include "server/net/static_files.h"
#include "store/leveldb_adapter.h"
#include "vesk/vesk.h"

namespace {

// Fixed paths, relative to the working directory.
constexpr char kTemplatePath[] = "tmpl/index.html";
constexpr char kDatabaseDir[] = "kelo.db";
constexpr char kStaticDir[] = "pub/";

// The body of the FastCGI thread. Ends the process through a FATAL line when
// the listener can't be opened or accepting fails.
void runFcgiServer(const std::string& fcgiserv, const kelo::net::Router& router) {
  if (vesk::Error err = kelo::net::listenAndServe(fcgiserv, router)) {
    LOG(FATAL) << "Cannot start fcgi server: " << err.Text();
  }
}

// The read cache's budget in megabytes: not negative, at most 1 TB.
class CacheMegabytes : public kelo::flags::Int64Value {
 public:
  using Int64Value::Int64Value;
  std::string Set(std::string_view text) override {
    int64_t mb = 0;
    if (std::string err = kelo::flags::ParseInt64(text, &mb); !err.empty()) return err;
    if (mb < 0 || mb > (int64_t{1} << 20)) return kelo::flags::kRangeError;
    return Int64Value::Set(text);
  }
};

}  // namespace

int main(int argc, char** argv) {
  kelo::flags::FlagSet flags(argv[0]);
  kelo::logging::DeclareFlags(flags);

  // The page is read before the command line, so a missing or broken template
  // is reported even to -help.
  std::unique_ptr<kelo::PageTemplate> tpl;
  if (vesk::Error err = kelo::PageTemplate::Load(kTemplatePath, &tpl)) {
    fprintf(stderr, "%s\n", err.Text().c_str());
    return 2;
  }

  const std::string* fcgiserv =
      flags.String("fcgi", "tcp://127.0.0.1:10081", "fcgi server address");
  const std::string* httpserv = flags.String("http", ":10080", "http server address");
  const int64_t* cacheMb =
      static_cast<CacheMegabytes*>(
          flags.Var(std::make_unique<CacheMegabytes>(512), "lyric_cache_mb",
                    "memory for the lyric read cache, in megabytes (0: no cache)"))
          ->get();
  flags.ParseOrExit(argc, argv);
  const std::string ignored = flags.IgnoredArguments();
  fputs(ignored.c_str(), stderr);
  kelo::logging::Start(argv[0]);

  LOG(INFO) << "Starting...";

  std::unique_ptr<vesk::KVS> kvs;
  if (vesk::Error err = kelo::OpenLevelDB(kDatabaseDir, /*createIfMissing=*/false, &kvs)) {
    LOG(FATAL) << "Cannot open db: " << err.Text();
  }
  vesk::Vesk df(std::move(kvs));

  // The archive stays locked by this process, so what the cache keeps never
  // goes stale.
  kelo::ArchiveLyricTexts archiveTexts(&df);
  const size_t cacheBytes = static_cast<size_t>(*cacheMb) << 20;
  kelo::LyricCache lyricCache(&archiveTexts, cacheBytes);
  LOG(INFO) << "Lyric cache budget: " << *cacheMb << " MB (" << cacheBytes << " bytes)";
  // Filled in the background while requests are already served, at a lower
  // priority so that it yields the cores to them; it stops at the first song
  // that finds the cache full, so it never evicts.
  std::thread([&df, &lyricCache] {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    const auto start = std::chrono::steady_clock::now();
    int64_t maxId = 0;
    if (df.GetLocalMaxId(&maxId)) return;
    const int64_t read = lyricCache.WarmUp(0, maxId);
    const kelo::LyricCache::Stats s = lyricCache.stats();
    LOG(INFO) << "Lyric cache warmed: read " << read << " songs in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << " s; holds " << s.entries << " songs in " << s.bytes << " bytes";
  }).detach();

  kelo::LyricQueue randomLyricChan(kelo::kRandomLyricCapacity);
  std::thread(kelo::generator, &df, &lyricCache, &randomLyricChan).detach();

  kelo::LyricHandlers handlers(&df, &lyricCache, tpl.get(), &randomLyricChan);
  kelo::net::Router router;
  router.Handle("/", [&handlers](kelo::net::Response& w, const kelo::net::Request& r) {
    handlers.indexHandler(w, r);
  });
  router.Handle("/rlg", [&handlers](kelo::net::Response& w, const kelo::net::Request& r) {
    handlers.generateHandler(w, r);
  });
  router.Handle("/r/", kelo::net::StaticFileHandler(kStaticDir));
  router.Handle("/favicon.ico", kelo::net::StaticFileHandler(kStaticDir));

  std::thread(runFcgiServer, *fcgiserv, std::cref(router)).detach();

  if (vesk::Error err = kelo::net::ListenAndServeHTTP(*httpserv, router)) {
    LOG(FATAL) << "Cannot start http server: " << err.Text();
  }

  (void)df.Close();
  kelo::logging::Flush();
  // The generator, the FastCGI server and connection threads may still run;
  // they share the objects above, so leave without running any destructor.
  fflush(nullptr);
  _exit(0);
}
