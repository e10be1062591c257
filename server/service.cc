#include "server/service.h"

#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/cpu_budget.h"
#include "base/memory_limit.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/thread_priority.h"
#include "base/work_pool.h"
#include "server/card/card_renderer.h"
#include "server/handlers/card_handler.h"
#include "server/handlers/handlers.h"
#include "server/lyric/generator.h"
#include "server/lyric/lyric_cache.h"
#include "server/lyric/theme_index.h"
#include "server/lyric/themed_lyric.h"
#include "server/net/compressed_files.h"
#include "server/net/fcgi_server.h"
#include "server/net/router.h"
#include "server/net/served_listener.h"
#include "server/net/static_files.h"
#include "server/ops/cache_metrics.h"
#include "server/ops/card_metrics.h"
#include "server/ops/health.h"
#include "server/ops/lyric_metrics.h"
#include "server/ops/machine_budget.h"
#include "server/ops/metrics.h"
#include "server/ops/ops_routes.h"
#include "server/ops/process_metrics.h"
#include "server/ops/request_metrics.h"
#include "store/leveldb_adapter.h"
#include "store/table_files.h"
#include "vesk/song_scan.h"
#include "vesk/vesk.h"

namespace kelo {
namespace {

// `files` with `cacheControl` on what it answers with a file (200, 206,
// 304). An asset asked for without its version ("/r/style.css") is kept an
// hour only: a newer file may come under the same name.
net::Handler keptFor(net::Handler files, std::string cacheControl) {
  return [files = std::move(files), cacheControl = std::move(cacheControl)](
             net::Response& response, const net::Request& request) {
    files(response, request);
    if (response.status != 200 && response.status != 206 && response.status != 304) return;
    const bool versioned = request.rawQuery.starts_with("v=");
    response.SetHeader("Cache-Control", versioned || !cacheControl.ends_with("immutable")
                                            ? cacheControl
                                            : std::string("public, max-age=3600"));
  };
}

// What an archive's lyrics are made from, as one number: its maximum song
// number and its store's tables, mixed so that neither half can cancel the
// other.
uint64_t archiveIdentityOf(const std::string& dir, int64_t maxId) {
  const uint64_t tables = TableFilesFingerprint(dir);
  return tables ^ (static_cast<uint64_t>(maxId) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull);
}

}  // namespace

// Start makes the parts in the order they are declared and Stop ends them
// from the bottom up, each within a bound of its own: whatever a part uses
// is declared above it.
struct Service::Parts {
  explicit Parts(const Options& o) : options(o) {}

  const Options options;
  std::unique_ptr<PageTemplate> page;

  // Every route reads the archive in use now through archive(), and holds
  // it until its answer is made; a reload replaces it at once. One that is
  // replaced is closed once the last request that holds it lets go, on the
  // reaper's thread, since that may be one of the archive's own threads.
  struct Archive;
  std::shared_ptr<Archive> current GUARDED_BY(currentMu);
  mutable base::Mutex currentMu;
  std::shared_ptr<Archive> archive() const {
    base::MutexLock lock(&currentMu);
    return current;
  }
  std::mutex reapMu;
  std::condition_variable reapCv;
  std::deque<Archive*> toReap;
  bool reaperDone = false;
  // Every archive opened and not yet closed, so that the stop can drop the
  // requests still waiting on any of them. Guarded by reapMu.
  std::vector<std::weak_ptr<Archive>> opened;
  // Once told to end, waits until every archive is closed: no request can
  // take a hold on one any more by then, and those that still hold one
  // have been answered or dropped (see Stop), so the wait ends with the last
  // composition under way.
  std::thread reaper;
  // The cache bytes of archives replaced and not yet closed, which a new
  // archive's warm-up leaves to them.
  std::atomic<size_t> retiredCacheBytes{0};
  // Themed requests over every archive's handlers, so that a reload does not
  // set the counters back.
  LyricHandlers::ThemeCounts themeCounts;
  std::mutex reloadMu;  // one reload at a time
  std::atomic<uint64_t> reloads{0}, failedReloads{0};
  // The directories (device, inode) of the archives open, the replaced ones
  // included: LevelDB keeps one process from opening a directory twice by
  // its name only, and two handles in one directory would each delete the
  // other's files as obsolete. Guarded by reapMu.
  std::set<std::pair<dev_t, ino_t>> openDirs;

  // Bound once the archive is open, before every part that may hold what
  // answers into them (a composer's work, a card's render); Serve hands
  // them to the listeners below once everything else is up.
  std::unique_ptr<net::HttpServer> metricsServer;
  std::unique_ptr<net::FcgiServer> fcgiServer;
  std::unique_ptr<net::HttpServer> httpServer;
  // Kept for the ports' getters, which stay valid after the stop.
  int httpPort = 0, fcgiPort = 0, metricsPort = 0;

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

  // Serving, begun last and ended first; each owns its server from then on,
  // and closes it once the parts between hold nothing that answers into it.
  std::unique_ptr<net::ServedListener<net::HttpServer>> metricsListener;
  std::unique_ptr<net::ServedListener<net::FcgiServer>> fcgiListener;
  std::unique_ptr<net::ServedListener<net::HttpServer>> httpListener;

  std::atomic<bool> stopping{false};
  std::once_flag stopped;

  // The first failure that keeps the service from serving, for
  // WaitForFailure; a generator reports its own from its thread.
  std::mutex failureMu;
  std::condition_variable failureCv;
  base::Error servingFailure;
  bool waitStopped = false;
  void Fail(base::Error err) {
    {
      std::lock_guard<std::mutex> lock(failureMu);
      if (!servingFailure) servingFailure = std::move(err);
    }
    failureCv.notify_all();
  }

  base::Error OpenArchive(bool reload, std::shared_ptr<Archive>* out, StartFailure* why = nullptr);
  void StartReaper();
  base::Error Reload();
  void StartComposing();
  void AddRoutes();
  void AddMetrics();
  void addThemeMetrics(ops::Registry* r);
  base::Error Listen();
  void Serve();
  void closeQueues();
  void Stop(std::chrono::milliseconds grace);
};

// One archive with what reads it: its store, the read cache over it, the
// generator that composes from it in advance and the handlers that answer
// from it. Its destructor ends its threads and closes the store.
struct Service::Parts::Archive {
  std::string dir;
  std::pair<dev_t, ino_t> id{};
  std::unique_ptr<vesk::Vesk> df;
  std::unique_ptr<ArchiveLyricTexts> texts;
  std::unique_ptr<LyricCache> cache;
  int64_t maxId = 0;
  std::atomic<int64_t> songs{-1};  // counted in the background; -1 until then
  double loadedAt = 0;             // seconds since the epoch
  double loadSeconds = 0;          // from opening to serving
  size_t retiredBytes = 0;         // what it added to retiredCacheBytes when replaced
  bool replaced = false;           // by a reload; else it closes with the service
  // What its lyrics are made from, as one number: seeded answers' entity
  // tags carry it, so that a refilled archive changes them.
  uint64_t identity = 0;
  LyricQueue randomLyricChan{kRandomLyricCapacity, kRandomLyricRefill, kRandomLyricTopUp};
  std::thread generator;
  std::atomic<bool> stopBackground{false};
  std::thread background;
  // Built from this archive's cache once its warm-up has filled it, and
  // published once: its handlers read it without a lock, and a reload never
  // answers a theme from another archive's lines. It points into the cache,
  // so it is declared after it and goes first.
  std::unique_ptr<ThemeIndex> themeIndex;
  std::atomic<const ThemeIndex*> themes{nullptr};
  double themeIndexSeconds = 0;  // set before `themes` is published
  std::unique_ptr<LyricHandlers> handlers;

  ~Archive() {
    StopGenerating();
    if (background.joinable()) background.join();
    handlers.reset();
    themes.store(nullptr);
    themeIndex.reset();
    (void)df->Close();
  }

  // Drops the requests waiting on the queue, and ends the generator and
  // the background work (not waiting for the latter), within the lyric the
  // generator is composing. Once it returns no answer comes from this
  // archive's threads. Not to be called from two threads at once.
  void StopGenerating() {
    stopBackground.store(true);
    randomLyricChan.Close();
    if (generator.joinable()) generator.join();
  }

  // Indexes the lines the cache holds now, on a few threads of its own so
  // that it adds little to the warm-up, below the listeners' priority like
  // the warm-up (the caller's), and publishes the index to the handlers.
  void BuildThemes() {
    const auto start = std::chrono::steady_clock::now();
    themeIndex =
        ThemeIndex::Build(*cache, maxId, std::clamp<size_t>(base::DefaultThreadCount(), 1, 4));
    themeIndexSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    themes.store(themeIndex.get(), std::memory_order_release);
    const ThemeIndex::Stats t = themeIndex->stats();
    LOG(INFO) << "Theme index of " << dir << " built in " << themeIndexSeconds << " s: " << t.lines
              << " lines of " << t.songs << " songs, " << t.characters << " characters, " << t.bytes
              << " bytes";
  }

  std::string Identity() const {
    return "maximum " + std::to_string(maxId) +
           (songs.load() >= 0 ? ", " + std::to_string(songs.load()) + " songs" : "");
  }

  // At a lower priority, so that it yields the cores to requests: fills the
  // cache in one pass over the archive in key order (`warm`; it stops at the
  // first song that finds the cache full, so it never evicts), then indexes
  // its themes and counts the archive's songs only where a CPU has nothing
  // else to do. Requests wait on neither, and on one CPU each turn those
  // took at niceness 10 was a request's wait: a tenth of the CPU, in turns
  // of a few milliseconds each, while the count ran under load.
  void StartBackground(bool warm) {
    background = std::thread([this, warm] {
      base::RunBelowRequests();
      const auto start = std::chrono::steady_clock::now();
      if (maxId <= 0) return;
      if (warm) {
        const int64_t read = cache->WarmUp(0, maxId, &stopBackground);
        if (stopBackground.load()) return;
        const LyricCache::Stats s = cache->stats();
        LOG(INFO) << "Lyric cache warmed: read " << read << " songs in "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                  << " s; holds " << s.entries << " songs in " << s.bytes << " bytes";
        base::RunWhenIdle();
        BuildThemes();
        if (stopBackground.load()) return;
      }
      base::RunWhenIdle();
      int64_t count = 0;
      const base::Error err =
          vesk::ScanSongs(df->db(), 0, maxId, [this, &count](int64_t, vesk::Vesk*) {
            ++count;
            return !stopBackground.load(std::memory_order_relaxed);
          });
      if (err || stopBackground.load()) return;
      songs.store(count);
      LOG(INFO) << "Archive " << dir << ": " << Identity();
    });
  }
};

// Opens the archive now at the archive's path, through its directory, so
// that it reads its own files to the end even once an operator has moved
// another into its place (see OpenLevelDBPinned), and starts its generator.
base::Error Service::Parts::OpenArchive(bool reload, std::shared_ptr<Archive>* out,
                                        StartFailure* why) {
  const auto start = std::chrono::steady_clock::now();
  struct stat st {};
  if (::stat(options.databaseDir.c_str(), &st) != 0) {
    return base::Error::New(base::Error::Kind::kIOError,
                            "Cannot open db: " + options.databaseDir + ": " + std::strerror(errno));
  }
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  {
    std::lock_guard<std::mutex> lock(reapMu);
    if (openDirs.count(id) != 0) {
      return base::Error::New("Cannot open db: " + options.databaseDir +
                              " is an archive this process has open already");
    }
  }
  std::unique_ptr<vesk::KVS> kvs;
  if (base::Error err = OpenLevelDBPinned(options.databaseDir, &kvs)) {
    return base::Error::New(err.kind(), "Cannot open db: " + err.Text());
  }
  auto a = std::unique_ptr<Archive>(new Archive);
  a->dir = options.databaseDir;
  a->id = id;
  a->df = std::make_unique<vesk::Vesk>(std::move(kvs));
  // Read once: the archive stays locked by this process, so its maximum
  // cannot change while it is open. An archive without one fails the start,
  // and a reload refuses it and keeps the one in use.
  if (base::Error err = a->df->GetLocalMaxId(&a->maxId)) {
    if (reload) {
      return base::Error::New(err.kind(), "Cannot read the archive's maximum: " + err.Text());
    }
    if (why != nullptr) *why = StartFailure::kNoMaxId;
    return err;
  }
  if (a->maxId <= 0 && reload) return base::Error::New("Cannot open db: invalid local-max-id");
  if (a->maxId == 0) {
    if (why != nullptr) *why = StartFailure::kZeroMaxId;
    return base::Error::New(kInvalidLocalMaxId);
  }
  // A negative maximum (no song number to draw) composes fallback lines only.
  const int64_t drawnMaxId = a->maxId;
  a->maxId = std::max<int64_t>(a->maxId, 0);
  a->identity = archiveIdentityOf(options.databaseDir, a->maxId);
  // The archive stays locked by this process, so what the cache keeps never
  // goes stale, and the table of songs is sized once: the maximum cannot
  // change meanwhile.
  a->texts = std::make_unique<ArchiveLyricTexts>(a->df.get());
  a->cache = std::make_unique<LyricCache>(a->texts.get(), options.lyricCacheBytes, a->maxId + 1);
  a->generator = std::thread([this, archive = a.get(), drawnMaxId] {
    base::Error err = kelo::generator(drawnMaxId, archive->cache.get(), &archive->randomLyricChan);
    if (!err) return;
    LOG(WARNING) << "The generator of " << archive->dir << " failed: " << err.Text();
    Fail(std::move(err));
  });
  a->handlers =
      std::make_unique<LyricHandlers>(a->df.get(), a->cache.get(), page.get(), &a->randomLyricChan);
  a->handlers->ComposeAtOnceFrom(a->cache.get());
  a->handlers->ThemesFrom(&a->themes, &themeCounts);
  a->handlers->SetPublicOrigin(options.publicOrigin, options.allowedHosts);
  a->handlers->SetPageGzipLevel(options.pageGzipLevel);
  a->handlers->SetArchiveIdentity([archive = a.get()] { return archive->identity; });
  a->handlers->ObserveLyrics([this](const Lyric& lyric, bool seeded) {
    if (lyrics) lyrics->Served(lyric, seeded);
  });
  a->loadedAt =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  a->loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  {
    std::lock_guard<std::mutex> lock(reapMu);
    openDirs.insert(id);
  }
  *out = std::shared_ptr<Archive>(a.release(), [this](Archive* done) {
    {
      std::lock_guard<std::mutex> lock(reapMu);
      toReap.push_back(done);
    }
    reapCv.notify_one();
  });
  {
    std::lock_guard<std::mutex> lock(reapMu);
    std::erase_if(opened, [](const std::weak_ptr<Archive>& w) { return w.expired(); });
    opened.push_back(*out);
  }
  return {};
}

void Service::Parts::StartReaper() {
  reaper = std::thread([this] {
    std::unique_lock<std::mutex> lock(reapMu);
    for (;;) {
      reapCv.wait(lock, [this] { return (reaperDone && openDirs.empty()) || !toReap.empty(); });
      if (toReap.empty()) return;
      Archive* done = toReap.front();
      toReap.pop_front();
      lock.unlock();
      // Exactly what its replacement counted for it: the cache may have
      // grown since, with the requests that finished on it.
      const size_t bytes = done->retiredBytes;
      const std::string identity = done->Identity();
      const std::pair<dev_t, ino_t> id = done->id;
      const bool replaced = done->replaced;
      delete done;
      if (options.releaseFreedMemory) options.releaseFreedMemory();
      size_t held = retiredCacheBytes.load();
      while (!retiredCacheBytes.compare_exchange_weak(held, held > bytes ? held - bytes : 0)) {
      }
      LOG(INFO) << (replaced ? "Closed the archive replaced by a reload (" : "Closed the archive (")
                << identity << ")";
      lock.lock();
      openDirs.erase(id);
    }
  });
}

base::Error Service::Parts::Reload() {
  std::lock_guard<std::mutex> one(reloadMu);
  auto refuse = [this](const std::string& why) {
    failedReloads.fetch_add(1);
    const std::shared_ptr<Archive> inUse = archive();  // none once stopped
    LOG(WARNING) << "Reload of " << options.databaseDir << " failed, still serving the archive "
                 << (inUse ? inUse->Identity() : "(none: stopped)") << ": " << why;
    return base::Error::New(why);
  };
  if (stopping.load()) return refuse("the service is stopping");
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<Archive> next;
  if (base::Error err = OpenArchive(/*reload=*/true, &next)) return refuse(err.Text());
  // The new archive warms here, beside the old one, at a lower priority,
  // and only into what the old one's cache leaves of the budget: the two
  // share it until the old one is closed. What it could not take it reads
  // as requests ask, evicting as a full cache does.
  std::shared_ptr<Archive> old = archive();
  const size_t budget = options.lyricCacheBytes;
  const size_t oldBytes = old->cache->stats().bytes + retiredCacheBytes.load();
  // On a thread of its own, which ends with the warm-up: what the cache
  // holds then belongs to no thread's heap that sleeps (as the signal
  // waiter's would), and the allocator can take it back whole once this
  // archive is replaced in turn and closed.
  int64_t read = 0;
  std::thread warm([&] {
    base::RunBelowRequests();
    read = next->cache->WarmUp(0, next->maxId, &stopping, [&next, budget, oldBytes] {
      return next->cache->stats().bytes + oldBytes < budget;
    });
    // Its themes are indexed before it serves, from its own cache, so that
    // themed requests find it ready as they found the old one.
    if (!stopping.load()) next->BuildThemes();
  });
  warm.join();
  if (stopping.load()) return refuse("the service is stopping");
  next->loadSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  old->retiredBytes = old->cache->stats().bytes;
  old->replaced = true;
  retiredCacheBytes.fetch_add(old->retiredBytes);
  {
    base::MutexLock lock(&currentMu);
    current = next;
  }
  reloads.fetch_add(1);
  next->StartBackground(/*warm=*/false);
  LOG(INFO) << "Reloaded " << options.databaseDir << " in " << next->loadSeconds
            << " s: now the archive of " << next->Identity() << " (warmed " << read
            << " songs into " << next->cache->stats().bytes << " bytes), replacing "
            << old->Identity() << ", closed once its requests end";
  return {};
}

void Service::Parts::StartComposing() {
  composers = std::make_unique<base::WorkPool>(options.httpThreads);
  // Cards render on a pool of their own, below the listeners' priority, so a
  // crowd of new cards never holds up pages or static files.
  cards = std::make_unique<CardHandler>(
      [this](int64_t seed) {
        const std::shared_ptr<Archive> a = archive();
        return NewLyric(a->df.get(), seed, a->cache.get())->String();
      },
      CardHandler::Options{.threads = options.cardThreads,
                           .queue = options.cardQueue,
                           .cacheBytes = options.cardCacheBytes,
                           .niceness = 10},
      card::RenderCard);
  cards->ServeThemes([this](int64_t seed, const std::string& folded) -> std::optional<std::string> {
    const std::shared_ptr<Archive> a = archive();
    const ThemeIndex* index = a->themes.load(std::memory_order_acquire);
    if (index == nullptr) return std::nullopt;
    const ThemeLines lines = index->Find(folded);
    if (lines.empty()) return std::nullopt;
    return NewThemedLyric(a->df.get(), seed, folded, *index, lines)->String();
  });
}

void Service::Parts::AddRoutes() {
  // A request holds the archive it started on until its answer is made, in
  // its reply and in the work it hands to the composers.
  struct Held {
    std::shared_ptr<Archive> archive;
    LyricHandlers::Offload offload;
    net::Reply reply;
  };
  auto hold = [this](net::Reply w) {
    Held h{archive(), {}, {}};
    h.offload = [this, a = h.archive](std::function<void()> work) {
      composers->Post([a, work = std::move(work)] { work(); });
    };
    h.reply = [a = h.archive, w = std::move(w)](net::Response response, base::Error failure) {
      w(std::move(response), std::move(failure));
    };
    return h;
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
      [hold](const net::Request& r, net::Reply w) {
        Held h = hold(std::move(w));
        h.archive->handlers->indexAsync(r, std::move(h.reply), h.offload);
      },
      kPage, kLyricMethods);
  router.HandleAsync(
      "/rlg",
      [hold](const net::Request& r, net::Reply w) {
        Held h = hold(std::move(w));
        h.archive->handlers->generateAsync(r, std::move(h.reply), h.offload);
      },
      kRlg, kLyricMethods);
  router.HandleAsync(
      "/card/", [this](const net::Request& r, net::Reply w) { cards->Serve(r, std::move(w)); },
      kCard, net::kGetHead);
  // The page names its assets with the files' version ("?v="), so those
  // addresses never change what they answer; files that crawlers and
  // browsers ask for by fixed names are kept a day.
  const net::Handler files = net::CompressedFiles(net::StaticFileHandler(options.staticDir));
  router.Handle("/r/", keptFor(files, "public, max-age=31536000, immutable"), kStatic,
                net::kGetHead);
  for (const char* path : {"/favicon.ico", "/robots.txt", "/apple-touch-icon.png"}) {
    router.Handle(path, keptFor(files, "public, max-age=86400"), kStatic, net::kGetHead);
  }

  // Ready once the listeners take connections (a front server that trusts
  // "/healthz" sends at once, and a refused request counts against the
  // instance for a while), the maximum was read and the queue has had a
  // lyric. The listeners listen before anything can ask.
  health = std::make_unique<ops::Health>([this] {
    const std::shared_ptr<Archive> a = archive();
    return a->randomLyricChan.Puts() > 0 && a->maxId != 0;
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
                    [this] { return static_cast<double>(themeCounts.requests.load()); });
  r->AddCounterFunc("kelo_theme_unmatched_requests_total",
                    "Themed lyric requests whose theme no indexed line holds (answered 404).",
                    [this] { return static_cast<double>(themeCounts.unmatched.load()); });
  // Of the archive in use, 0 until its index is built.
  auto stat = [this](size_t ThemeIndex::Stats::*field) {
    const std::shared_ptr<Archive> a = archive();
    const ThemeIndex* index = a->themes.load(std::memory_order_acquire);
    return index != nullptr ? static_cast<double>(index->stats().*field) : 0.0;
  };
  r->AddGaugeFunc("kelo_theme_index_bytes",
                  "Heap bytes of the index of cached lines by character, recent themes included.",
                  [stat] { return stat(&ThemeIndex::Stats::bytes); });
  r->AddGaugeFunc("kelo_theme_index_lines", "Cached lines the theme index holds.",
                  [stat] { return stat(&ThemeIndex::Stats::lines); });
  r->AddGaugeFunc(
      "kelo_theme_index_build_seconds",
      "How long building the theme index took after the warm-up filled the cache.", [this] {
        const std::shared_ptr<Archive> a = archive();
        return a->themes.load(std::memory_order_acquire) != nullptr ? a->themeIndexSeconds : 0.0;
      });
}

// The operators' side: counts requests and lyrics into a registry served on
// "/metrics", beside "/healthz". Called once every listener listens.
void Service::Parts::AddMetrics() {
  registry = std::make_unique<ops::Registry>();
  ops::Registry* r = registry.get();
  ops::AddProcessMetrics(r);
  ops::AddMachineMetrics(r, base::ProcessCpuBudget(), base::ProcessMemoryLimit());
  requests = std::make_unique<ops::RequestMetrics>(r);
  router.Observe(requests->Observer());
  ops::AddCacheMetrics(r, [this] { return archive()->cache->stats(); });
  ops::AddCardMetrics(r, [this] { return cards->stats(); });
  addThemeMetrics(r);
  lyrics = std::make_unique<ops::LyricMetrics>(r);
  ops::LyricMetrics::AddQueued(
      r, [this] { return static_cast<double>(archive()->randomLyricChan.Puts()); });
  r->AddGaugeFunc("kelo_lyric_queue_length", "Lyrics composed in advance, waiting.",
                  [this] { return static_cast<double>(archive()->randomLyricChan.Size()); });
  r->AddGaugeFunc("kelo_archive_max_song_number",
                  "The archive's highest song number, as the composer uses it.",
                  [this] { return static_cast<double>(archive()->maxId); });
  r->AddGaugeFunc("kelo_archive_songs",
                  "Songs the archive in use holds; NaN until they have been counted.", [this] {
                    const int64_t songs = archive()->songs.load();
                    return songs < 0 ? std::nan("") : static_cast<double>(songs);
                  });
  r->AddGaugeFunc("kelo_archive_loaded_timestamp_seconds",
                  "When the archive in use was opened, in seconds since the epoch.",
                  [this] { return archive()->loadedAt; });
  r->AddGaugeFunc("kelo_archive_load_seconds",
                  "How long the archive in use took from opening to serving (its warm-up "
                  "beside the old one included, for a reload).",
                  [this] { return archive()->loadSeconds; });
  r->AddCounterFunc("kelo_archive_reloads_total", "Reloads of the archive on SIGHUP, by result.",
                    [this] { return static_cast<double>(reloads.load()); }, {{"result", "ok"}});
  r->AddCounterFunc("kelo_archive_reloads_total", "Reloads of the archive on SIGHUP, by result.",
                    [this] { return static_cast<double>(failedReloads.load()); },
                    {{"result", "failed"}});
  // What "/healthz" answers, for alerting: a Prometheus scrape sees no
  // status code of another route.
  r->AddGaugeFunc("kelo_ready",
                  "1 while the service answers 200 on /healthz, 0 while starting or stopping.",
                  [this] { return health->Check() == ops::Health::State::kReady ? 1.0 : 0.0; });
  constexpr char kOpenName[] = "kelo_open_connections";
  constexpr char kOpenHelp[] = "Connections accepted and not yet closed, by listener.";
  // The servers themselves, which keep their place when Serve hands them to
  // their listeners.
  const net::HttpServer* http = httpServer.get();
  const net::FcgiServer* fcgi = fcgiServer.get();
  const net::HttpServer* ops = metricsServer.get();
  r->AddGaugeFunc(kOpenName, kOpenHelp,
                  [http] { return static_cast<double>(http->OpenConnections()); },
                  {{"listener", "http"}});
  r->AddGaugeFunc(kOpenName, kOpenHelp,
                  [fcgi] { return static_cast<double>(fcgi->OpenConnections()); },
                  {{"listener", "fcgi"}});
  r->AddGaugeFunc(kOpenName, kOpenHelp,
                  [ops] { return static_cast<double>(ops->OpenConnections()); },
                  {{"listener", "metrics"}});
  addHttpListenerMetrics(r, http);
  ops::AddOpsRoutes(&opsRouter, r, health.get());
}

// The operators' listener comes first, with the public listener's time-outs
// and a few descriptors of its own, so that a public listener flooded to the
// descriptor limit locks no operator out.
base::Error Service::Parts::Listen() {
  if (!options.metrics.empty()) {
    net::HttpLimits operators = options.httpLimits;
    operators.reservedDescriptors = 8;
    if (base::Error err = net::HttpServer::Listen(options.metrics, &metricsServer,
                                                  /*threads=*/1, operators)) {
      return base::Error::New(err.kind(), "Cannot start metrics server: " + err.Text());
    }
  }
  if (base::Error err = net::FcgiServer::Listen(options.fcgi, &fcgiServer, options.httpThreads,
                                                options.httpLimits)) {
    return base::Error::New(err.kind(), "Cannot start fcgi server: " + err.Text());
  }
  if (base::Error err = net::HttpServer::Listen(options.http, &httpServer, options.httpThreads,
                                                options.httpLimits)) {
    return base::Error::New(err.kind(), "Cannot start http server: " + err.Text());
  }
  httpPort = httpServer->port();
  fcgiPort = fcgiServer->port();
  metricsPort = metricsServer ? metricsServer->port() : 0;
  return {};
}

// Each listener serves on a thread of its own; a failure that is not the
// stop's ends the process through a FATAL line.
void Service::Parts::Serve() {
  auto fatal = [](const char* what) {
    return [what](const base::Error& err) { LOG(FATAL) << what << err.Text(); };
  };
  if (metricsServer) {
    AddMetrics();
    metricsListener = std::make_unique<net::ServedListener<net::HttpServer>>(
        std::move(metricsServer), opsRouter, fatal("Cannot serve metrics: "));
  }
  fcgiListener = std::make_unique<net::ServedListener<net::FcgiServer>>(
      std::move(fcgiServer), router, fatal("Cannot start fcgi server: "));
  httpListener = std::make_unique<net::ServedListener<net::HttpServer>>(
      std::move(httpServer), router, fatal("Cannot start http server: "));
}

// Drops the requests still waiting on any archive's queue (which lets go of
// their hold on it) and ends its generator, which hands lyrics to them.
void Service::Parts::closeQueues() {
  std::vector<std::shared_ptr<Archive>> open;
  {
    std::lock_guard<std::mutex> lock(reapMu);
    for (const std::weak_ptr<Archive>& w : opened) {
      if (std::shared_ptr<Archive> a = w.lock()) open.push_back(std::move(a));
    }
  }
  // Held here, so that no destructor runs it meanwhile.
  for (const std::shared_ptr<Archive>& a : open) a->StopGenerating();
  // The last hold on one may be this one: it goes to the reaper, outside
  // reapMu.
  open.clear();
}

// The parts end in the reverse order of their making, each within a bound
// of its own, so that the whole stop takes at most the grace, the operators'
// 200 ms and the compositions under way.
void Service::Parts::Stop(std::chrono::milliseconds grace) {
  std::call_once(stopped, [this, grace] {
    stopping.store(true);
    if (health) health->SetStopping();
    // Serving, begun last, ends first. The public listeners stop taking
    // requests at one moment and share the grace, while the generator still
    // runs, so that requests waiting on the queue are answered within it;
    // the operators' listener answers "/healthz" with 503 meanwhile, and has
    // 200 ms of its own for a scrape under way. Once each has halted, no
    // handler runs on its threads.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    if (httpListener) httpListener->StopAccepting();
    if (fcgiListener) fcgiListener->StopAccepting();
    if (httpListener) httpListener->Stop(deadline);
    if (fcgiListener) fcgiListener->Stop(deadline);
    if (metricsListener) {
      metricsListener->Stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    }
    // Requests still waiting on a queue are dropped here, and answers the
    // generators were handing on go into the halted listeners.
    closeQueues();
    // The card renderers and the composers finish the work posted to them,
    // which no listener adds to any more; its answers are dropped likewise.
    cards.reset();
    composers.reset();
    // Nothing points into the listeners any more: they close.
    httpListener.reset();
    fcgiListener.reset();
    metricsListener.reset();
    httpServer.reset();
    fcgiServer.reset();
    metricsServer.reset();
    {
      // After any reload under way, which gives up its warm-up on
      // `stopping`: one that switched archives must not do so once the
      // archive in use is let go, nor drop its own after the reaper ends.
      std::lock_guard<std::mutex> one(reloadMu);
      base::MutexLock lock(&currentMu);
      current.reset();
    }
    // The archives close on the reaper's thread, the one in use last.
    if (reaper.joinable()) {
      {
        std::lock_guard<std::mutex> lock(reapMu);
        reaperDone = true;
      }
      reapCv.notify_one();
      reaper.join();
    }
  });
}

Service::Service(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

base::Error Service::Start(const Options& options, std::unique_ptr<PageTemplate> page,
                           std::unique_ptr<Service>* out, StartFailure* failure) {
  out->reset();
  StartFailure unasked;
  if (failure == nullptr) failure = &unasked;
  *failure = StartFailure::kPart;
  auto parts = std::make_unique<Parts>(options);
  parts->page = std::move(page);
  parts->StartReaper();
  std::shared_ptr<Parts::Archive> first;
  if (base::Error err = parts->OpenArchive(/*reload=*/false, &first, failure)) {
    parts->Stop(std::chrono::milliseconds(0));
    return err;
  }
  LOG(INFO) << "Lyric cache budget: " << (options.lyricCacheBytes >> 20) << " MB ("
            << options.lyricCacheBytes << " bytes)";
  first->StartBackground(/*warm=*/true);
  {
    base::MutexLock lock(&parts->currentMu);
    parts->current = std::move(first);
  }
  if (base::Error err = parts->Listen()) {
    parts->Stop(std::chrono::milliseconds(0));
    return err;
  }
  parts->StartComposing();
  parts->AddRoutes();
  parts->Serve();
  out->reset(new Service(std::move(parts)));
  *failure = StartFailure::kNone;
  return {};
}

Service::~Service() { parts_->Stop(std::chrono::milliseconds(0)); }

void Service::Stop(std::chrono::milliseconds grace) { parts_->Stop(grace); }

base::Error Service::Reload() { return parts_->Reload(); }

base::Error Service::WaitForFailure() {
  Parts& p = *parts_;
  std::unique_lock<std::mutex> lock(p.failureMu);
  p.failureCv.wait(lock, [&p] { return p.servingFailure || p.waitStopped; });
  return p.servingFailure;
}

void Service::StopWaiting() {
  {
    std::lock_guard<std::mutex> lock(parts_->failureMu);
    parts_->waitStopped = true;
  }
  parts_->failureCv.notify_all();
}

int Service::HttpPort() const { return parts_->httpPort; }
int Service::FcgiPort() const { return parts_->fcgiPort; }
int Service::MetricsPort() const { return parts_->metricsPort; }

}  // namespace kelo
