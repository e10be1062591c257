#include "server/service.h"

#include <glog/logging.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/work_pool.h"
#include "server/card/card_renderer.h"
#include "server/handlers/card_handler.h"
#include "server/handlers/handlers.h"
#include "server/lyric/lyric_cache.h"
#include "server/lyric/theme_index.h"
#include "server/lyric/themed_lyric.h"
#include "server/net/fcgi_server.h"
#include "server/net/router.h"
#include "server/net/static_files.h"
#include "server/ops/cache_metrics.h"
#include "server/ops/card_metrics.h"
#include "server/ops/health.h"
#include "server/ops/lyric_metrics.h"
#include "server/ops/metrics.h"
#include "server/ops/ops_routes.h"
#include "server/ops/process_metrics.h"
#include "server/ops/request_metrics.h"
#include "store/leveldb_adapter.h"
#include "vesk/vesk.h"

namespace kelo {

// Members are made in the order they are declared and Stop undoes them from
// the bottom up: whatever a part uses is declared above it.
struct Service::Parts {
  explicit Parts(const Options& o) : options(o) {}

  const Options options;
  std::unique_ptr<PageTemplate> page;
  std::unique_ptr<vesk::Vesk> df;
  std::unique_ptr<ArchiveLyricTexts> archiveTexts;
  std::unique_ptr<LyricCache> cache;
  std::atomic<bool> stopWarmUp{false};
  // Built by the warm-up once the cache is filled; published once, read by
  // the handlers without a lock.
  std::unique_ptr<ThemeIndex> themeIndex;
  std::atomic<const ThemeIndex*> themes{nullptr};
  std::atomic<double> themeIndexSeconds{0};
  std::thread warmUp;
  LyricQueue randomLyricChan{kRandomLyricCapacity};
  std::thread generator;

  std::unique_ptr<LyricHandlers> handlers;
  // Threads for composing seeded lyrics that need a read of the archive, so
  // that a slow archive holds up lyric requests only, never static files.
  std::unique_ptr<base::WorkPool> composers;
  std::unique_ptr<CardHandler> cards;
  net::Router router;
  std::unique_ptr<ops::Health> health;

  std::unique_ptr<ops::Registry> registry;
  std::unique_ptr<ops::RequestMetrics> requests;
  std::unique_ptr<ops::LyricMetrics> lyrics;
  net::Router opsRouter;

  std::unique_ptr<net::HttpServer> metricsServer;
  std::unique_ptr<net::FcgiServer> fcgiServer;
  std::unique_ptr<net::HttpServer> httpServer;
  std::thread metricsThread;
  std::thread fcgiThread;
  std::thread httpThread;

  std::atomic<bool> stopping{false};
  std::once_flag stopped;
  bool abandoned = false;  // a connection outlived the stop; see Stop

  vesk::Error OpenArchive();
  void StartComposing();
  void AddRoutes();
  void AddMetrics();
  void addThemeMetrics(ops::Registry* r);
  vesk::Error Listen();
  void Serve();
  void Stop(std::chrono::milliseconds grace);

  // Runs `server`'s Serve on `thread`; a failure that is not the stop's ends
  // the process with `what` and the error.
  template <typename Server>
  void serveOn(std::thread* thread, Server* server, const net::Router* table, const char* what) {
    *thread = std::thread([this, server, table, what] {
      vesk::Error err = server->Serve(*table);
      if (err && !stopping.load()) LOG(FATAL) << what << err.Text();
    });
  }
};

vesk::Error Service::Parts::OpenArchive() {
  std::unique_ptr<vesk::KVS> kvs;
  if (vesk::Error err = OpenLevelDB(options.databaseDir, /*createIfMissing=*/false, &kvs)) {
    return vesk::Error::New(err.kind(), "Cannot open db: " + err.Text());
  }
  df = std::make_unique<vesk::Vesk>(std::move(kvs));
  // The archive stays locked by this process, so what the cache keeps never
  // goes stale, and the table of songs is sized once: the maximum cannot
  // change meanwhile. An archive without one composes nothing anyway.
  archiveTexts = std::make_unique<ArchiveLyricTexts>(df.get());
  int64_t maxId = 0;
  (void)df->GetLocalMaxId(&maxId);
  cache = std::make_unique<LyricCache>(archiveTexts.get(), options.lyricCacheBytes,
                                       std::max<int64_t>(maxId, 0) + 1);
  LOG(INFO) << "Lyric cache budget: " << (options.lyricCacheBytes >> 20) << " MB ("
            << options.lyricCacheBytes << " bytes)";
  // Filled in the background while requests are already served, in one pass
  // over the archive in key order, at a lower priority so that it yields the
  // cores to them; it stops at the first song that finds the cache full, so
  // it never evicts.
  warmUp = std::thread([this, maxId] {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    const auto start = std::chrono::steady_clock::now();
    if (maxId <= 0) return;
    const int64_t read = cache->WarmUp(0, maxId, &stopWarmUp);
    if (stopWarmUp.load()) return;
    const LyricCache::Stats s = cache->stats();
    LOG(INFO) << "Lyric cache warmed: read " << read << " songs in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << " s; holds " << s.entries << " songs in " << s.bytes << " bytes";
    // The themes' index is built from the blocks the cache now holds, below
    // the listeners' priority like the warm-up.
    const auto indexStart = std::chrono::steady_clock::now();
    // On a few threads of its own, so that it adds little to the warm-up.
    themeIndex = ThemeIndex::Build(*cache, maxId,
                                   std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4));
    themeIndexSeconds.store(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - indexStart).count());
    themes.store(themeIndex.get(), std::memory_order_release);
    const ThemeIndex::Stats t = themeIndex->stats();
    LOG(INFO) << "Theme index built in " << themeIndexSeconds.load() << " s: " << t.lines
              << " lines of " << t.songs << " songs, " << t.characters << " characters, " << t.bytes
              << " bytes";
  });
  return {};
}

void Service::Parts::StartComposing() {
  generator = std::thread(kelo::generator, df.get(), cache.get(), &randomLyricChan);
  handlers = std::make_unique<LyricHandlers>(df.get(), cache.get(), page.get(), &randomLyricChan);
  handlers->ComposeAtOnceFrom(cache.get());
  handlers->ThemesFrom(&themes);
  handlers->SetPublicOrigin(options.publicOrigin, options.allowedHosts);
  composers = std::make_unique<base::WorkPool>(options.httpThreads);
  // Cards render on a pool of their own, below the listeners' priority, so a
  // crowd of new cards never holds up pages or static files.
  cards = std::make_unique<CardHandler>(
      [this](int64_t seed) { return NewLyric(df.get(), seed, cache.get())->String(); },
      CardHandler::Options{.threads = options.cardThreads,
                           .queue = options.cardQueue,
                           .cacheBytes = options.cardCacheBytes,
                           .niceness = 10},
      card::RenderCard);
  cards->ServeThemes([this](int64_t seed, const std::string& folded) -> std::optional<std::string> {
    const ThemeIndex* index = themes.load(std::memory_order_acquire);
    if (index == nullptr) return std::nullopt;
    const ThemeLines lines = index->Find(folded);
    if (lines.empty()) return std::nullopt;
    return NewThemedLyric(df.get(), seed, folded, *index, lines)->String();
  });
}

void Service::Parts::AddRoutes() {
  const LyricHandlers::Offload offload = [this](std::function<void()> work) {
    composers->Post(std::move(work));
  };
  // Each route with the family its requests are counted under.
  constexpr int kPage = static_cast<int>(ops::RouteFamily::kPage);
  constexpr int kRlg = static_cast<int>(ops::RouteFamily::kRlg);
  constexpr int kStatic = static_cast<int>(ops::RouteFamily::kStatic);
  constexpr int kCard = static_cast<int>(ops::RouteFamily::kCard);
  // The lyric routes read a seed from a posted form as well.
  constexpr net::Methods kLyricMethods = net::kGetHead | net::kPost;
  router.HandleAsync(
      "/",
      [this, offload](const net::Request& r, net::Reply w) {
        handlers->indexAsync(r, std::move(w), offload);
      },
      kPage, kLyricMethods);
  router.HandleAsync(
      "/rlg",
      [this, offload](const net::Request& r, net::Reply w) {
        handlers->generateAsync(r, std::move(w), offload);
      },
      kRlg, kLyricMethods);
  router.HandleAsync(
      "/card/", [this](const net::Request& r, net::Reply w) { cards->Serve(r, std::move(w)); },
      kCard, net::kGetHead);
  router.Handle("/r/", net::StaticFileHandler(options.staticDir), kStatic, net::kGetHead);
  router.Handle("/favicon.ico", net::StaticFileHandler(options.staticDir), kStatic, net::kGetHead);

  // Ready once the listeners take connections (a front server that trusts
  // "/healthz" sends at once, and a refused request counts against the
  // instance for a while), the maximum was read and the queue has had a
  // lyric. The listeners listen before anything can ask.
  health = std::make_unique<ops::Health>([this] {
    int64_t maxId = 0;
    return randomLyricChan.Puts() > 0 && !df->GetLocalMaxId(&maxId) && maxId != 0;
  });
}

namespace {

// What the HTTP listener refused, dropped and holds, with labels from fixed
// sets.
void addHttpListenerMetrics(ops::Registry* registry, const net::HttpServer* http) {
  using net::HttpServer;
  for (int status : HttpServer::kRejectionStatuses) {
    registry->AddCounterFunc("kelo_http_rejected_requests_total",
                             "Requests refused before the route table saw them, by status.",
                             [http, status] { return static_cast<double>(http->Rejected(status)); },
                             {{"status", std::to_string(status)}});
  }
  registry->AddCounterFunc("kelo_http_timed_out_connections_total",
                           "Connections closed because their client stalled past a time-out.",
                           [http] { return static_cast<double>(http->TimedOut()); });
  registry->AddCounterFunc(
      "kelo_http_reclaimed_connections_total",
      "Connections waiting on their client, closed when descriptors ran short.",
      [http] { return static_cast<double>(http->Reclaimed()); });
  constexpr const char* kStates[HttpServer::kConnectionStates] = {"idle", "request", "answering",
                                                                  "sending", "closing"};
  for (size_t i = 0; i < HttpServer::kConnectionStates; ++i) {
    registry->AddGaugeFunc(
        "kelo_http_connections",
        "Open HTTP connections by what they wait for: idle (the next request), request (the "
        "rest of one), answering (the service, such as a queued lyric), sending (the client "
        "to read), closing.",
        [http, i] { return static_cast<double>(http->CountConnections()[i]); },
        {{"state", kStates[i]}});
  }
}

}  // namespace

// Themed requests, and the index they are looked up in (0 until it is
// built).
void Service::Parts::addThemeMetrics(ops::Registry* r) {
  r->AddCounterFunc("kelo_themed_requests_total",
                    "Lyric requests that named a theme in q, refused ones included.",
                    [this] { return static_cast<double>(handlers->ThemedRequests()); });
  r->AddCounterFunc("kelo_theme_unmatched_requests_total",
                    "Themed lyric requests whose theme no indexed line holds (answered 404).",
                    [this] { return static_cast<double>(handlers->UnmatchedThemes()); });
  auto stat = [this](size_t ThemeIndex::Stats::*field) {
    const ThemeIndex* index = themes.load(std::memory_order_acquire);
    return index != nullptr ? static_cast<double>(index->stats().*field) : 0.0;
  };
  r->AddGaugeFunc("kelo_theme_index_bytes",
                  "Heap bytes of the index of cached lines by character, recent themes included.",
                  [stat] { return stat(&ThemeIndex::Stats::bytes); });
  r->AddGaugeFunc("kelo_theme_index_lines", "Cached lines the theme index holds.",
                  [stat] { return stat(&ThemeIndex::Stats::lines); });
  r->AddGaugeFunc("kelo_theme_index_build_seconds",
                  "How long building the theme index took after the warm-up filled the cache.",
                  [this] { return themeIndexSeconds.load(); });
}

// The operators' side: counts requests and lyrics into a registry served on
// "/metrics", beside "/healthz". Called once every listener listens.
void Service::Parts::AddMetrics() {
  registry = std::make_unique<ops::Registry>();
  ops::Registry* r = registry.get();
  ops::AddProcessMetrics(r);
  requests = std::make_unique<ops::RequestMetrics>(r);
  router.Observe(requests->Observer());
  ops::AddCacheMetrics(r, [this] { return cache->stats(); });
  ops::AddCardMetrics(r, [this] { return cards->stats(); });
  addThemeMetrics(r);
  lyrics = std::make_unique<ops::LyricMetrics>(r);
  handlers->ObserveLyrics(
      [this](const Lyric& lyric, bool seeded) { lyrics->Served(lyric, seeded); });
  ops::LyricMetrics::AddQueued(r, [this] { return static_cast<double>(randomLyricChan.Puts()); });
  r->AddGaugeFunc("kelo_lyric_queue_length", "Lyrics composed in advance, waiting.",
                  [this] { return static_cast<double>(randomLyricChan.Size()); });
  r->AddGaugeFunc("kelo_archive_max_song_number",
                  "The archive's highest song number, as the composer uses it.", [this] {
                    int64_t maxId = 0;
                    if (df->GetLocalMaxId(&maxId)) return std::nan("");
                    return static_cast<double>(maxId);
                  });
  // What "/healthz" answers, for alerting: a Prometheus scrape sees no
  // status code of another route.
  r->AddGaugeFunc("kelo_ready",
                  "1 while the service answers 200 on /healthz, 0 while starting or stopping.",
                  [this] { return health->Check() == ops::Health::State::kReady ? 1.0 : 0.0; });
  constexpr char kOpenName[] = "kelo_open_connections";
  constexpr char kOpenHelp[] = "Connections accepted and not yet closed, by listener.";
  r->AddGaugeFunc(kOpenName, kOpenHelp,
                  [this] { return static_cast<double>(httpServer->OpenConnections()); },
                  {{"listener", "http"}});
  r->AddGaugeFunc(kOpenName, kOpenHelp,
                  [this] { return static_cast<double>(fcgiServer->OpenConnections()); },
                  {{"listener", "fcgi"}});
  r->AddGaugeFunc(kOpenName, kOpenHelp,
                  [this] { return static_cast<double>(metricsServer->OpenConnections()); },
                  {{"listener", "metrics"}});
  addHttpListenerMetrics(r, httpServer.get());
  ops::AddOpsRoutes(&opsRouter, r, health.get());
}

// The operators' listener comes first, with the public listener's time-outs
// and a few descriptors of its own, so that a public listener flooded to the
// descriptor limit locks no operator out.
vesk::Error Service::Parts::Listen() {
  if (!options.metrics.empty()) {
    net::HttpLimits operators = options.httpLimits;
    operators.reservedDescriptors = 8;
    if (vesk::Error err = net::HttpServer::Listen(options.metrics, &metricsServer,
                                                  /*threads=*/1, operators)) {
      return vesk::Error::New(err.kind(), "Cannot start metrics server: " + err.Text());
    }
  }
  if (vesk::Error err = net::FcgiServer::Listen(options.fcgi, &fcgiServer)) {
    return vesk::Error::New(err.kind(), "Cannot start fcgi server: " + err.Text());
  }
  if (vesk::Error err = net::HttpServer::Listen(options.http, &httpServer, options.httpThreads,
                                                options.httpLimits)) {
    return vesk::Error::New(err.kind(), "Cannot start http server: " + err.Text());
  }
  return {};
}

void Service::Parts::Serve() {
  if (metricsServer) {
    AddMetrics();
    serveOn(&metricsThread, metricsServer.get(), &opsRouter, "Cannot serve metrics: ");
  }
  serveOn(&fcgiThread, fcgiServer.get(), &router, "Cannot start fcgi server: ");
  serveOn(&httpThread, httpServer.get(), &router, "Cannot start http server: ");
}

void Service::Parts::Stop(std::chrono::milliseconds grace) {
  std::call_once(stopped, [this, grace] {
    stopping.store(true);
    if (health) health->SetStopping();
    // The public listeners stop together, then the operators' one, which
    // answers "/healthz" with 503 meanwhile. The generator still runs, so
    // that requests waiting on the queue are answered within the grace.
    std::thread fcgiStop([this, grace] {
      if (fcgiServer) fcgiServer->Stop(grace);
    });
    if (httpServer) httpServer->Stop(grace);
    fcgiStop.join();
    if (metricsServer) metricsServer->Stop(std::chrono::milliseconds(200));
    for (net::HttpServer* server : {httpServer.get(), metricsServer.get()}) {
      if (server) server->Halt();
    }
    if (fcgiServer) fcgiServer->Halt();
    for (std::thread* t : {&httpThread, &fcgiThread, &metricsThread}) {
      if (t->joinable()) t->join();
    }
    // Requests still waiting on the queue are dropped here, which also frees
    // the FastCGI threads that wait for them.
    randomLyricChan.Close();
    if (generator.joinable()) generator.join();
    stopWarmUp.store(true);
    if (warmUp.joinable()) warmUp.join();
    // A FastCGI connection runs on a detached thread of its own, with the
    // handlers; each ends once its handler returns. One whose handler still
    // has not after a while keeps everything it may use, for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fcgiServer && fcgiServer->OpenConnections() > 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        abandoned = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Work still under way answers into the listeners, halted but still
    // there to drop what it brings.
    composers.reset();
    cards.reset();
  });
}

Service::Service(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

vesk::Error Service::Start(const Options& options, std::unique_ptr<PageTemplate> page,
                           std::unique_ptr<Service>* out) {
  out->reset();
  auto parts = std::make_unique<Parts>(options);
  parts->page = std::move(page);
  if (vesk::Error err = parts->OpenArchive()) return err;
  parts->StartComposing();
  parts->AddRoutes();
  if (vesk::Error err = parts->Listen()) {
    parts->Stop(std::chrono::milliseconds(0));
    return err;
  }
  parts->Serve();
  out->reset(new Service(std::move(parts)));
  return {};
}

Service::~Service() {
  parts_->Stop(std::chrono::milliseconds(0));
  if (parts_->abandoned) {
    (void)parts_.release();
    return;
  }
  (void)parts_->df->Close();
}

void Service::Stop(std::chrono::milliseconds grace) { parts_->Stop(grace); }

int Service::HttpPort() const { return parts_->httpServer->port(); }
int Service::FcgiPort() const { return parts_->fcgiServer->port(); }
int Service::MetricsPort() const {
  return parts_->metricsServer ? parts_->metricsServer->port() : 0;
}

}  // namespace kelo
