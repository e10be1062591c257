// The lyric service: composes lyrics from the archive "kelo.db" and serves
// them over HTTP and FastCGI with one route table. Runs until a listener
// fails, or until SIGTERM or SIGINT asks for an orderly stop; see the
// start-up order in main.
#include <glog/logging.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "server/card/card_renderer.h"
#include "server/flags/flag_set.h"
#include "server/flags/values.h"
#include "server/handlers/card_handler.h"
#include "server/handlers/handlers.h"
#include "server/handlers/page_template.h"
#include "server/handlers/share_preview.h"
#include "server/logging/logging.h"
#include "server/lyric/lyric_cache.h"
#include "server/net/fcgi_server.h"
#include "server/net/http_server.h"
#include "server/net/listener.h"
#include "server/net/router.h"
#include "server/net/static_files.h"
#include "server/net/work_pool.h"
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

#ifdef KELO_WITH_MIMALLOC
#include <mimalloc.h>
#endif

namespace {

// Fixed paths, relative to the working directory.
constexpr char kTemplatePath[] = "tmpl/index.html";
constexpr char kDatabaseDir[] = "kelo.db";
constexpr char kStaticDir[] = "pub/";

// The listeners that an orderly stop has to wind down. Each is filled in once
// it listens; a listener that comes up after the stop began is stopped at
// once instead of serving.
// Thread-safety: all members may be used from any thread.
class Listeners {
 public:
  void AddHttp(kelo::net::HttpServer* s) { addOrStop(s, &http_); }
  void AddFcgi(kelo::net::FcgiServer* s) { addOrStop(s, &fcgi_); }
  void AddMetrics(kelo::net::HttpServer* s) { addOrStop(s, &metrics_); }

  // True once Stop has begun: Serve returning then is no failure.
  bool Stopping() EXCLUDES(mutex_) {
    kelo::MutexLock lock(&mutex_);
    return stopping_;
  }

  // True once the HTTP and FastCGI listeners both take connections.
  bool PublicListening() EXCLUDES(mutex_) {
    kelo::MutexLock lock(&mutex_);
    return http_ != nullptr && fcgi_ != nullptr;
  }

  // Open connections of a listener, 0 before it listens.
  double OpenHttp() EXCLUDES(mutex_) {
    kelo::MutexLock lock(&mutex_);
    return open(http_);
  }
  double OpenFcgi() EXCLUDES(mutex_) {
    kelo::MutexLock lock(&mutex_);
    return open(fcgi_);
  }
  double OpenMetrics() EXCLUDES(mutex_) {
    kelo::MutexLock lock(&mutex_);
    return open(metrics_);
  }

  // What `read` says of the HTTP listener, 0 before it listens.
  double FromHttp(const std::function<double(const kelo::net::HttpServer&)>& read)
      EXCLUDES(mutex_) {
    kelo::MutexLock lock(&mutex_);
    return http_ == nullptr ? 0 : read(*http_);
  }

  // Stops the public listeners together, each within `grace`, then the
  // metrics listener, which answers "/healthz" with 503 meanwhile.
  void Stop(std::chrono::milliseconds grace) EXCLUDES(mutex_) {
    kelo::net::HttpServer* http;
    kelo::net::FcgiServer* fcgi;
    kelo::net::HttpServer* metrics;
    {
      kelo::MutexLock lock(&mutex_);
      stopping_ = true;
      http = http_;
      fcgi = fcgi_;
      metrics = metrics_;
    }
    std::thread fcgiStop([fcgi, grace] {
      if (fcgi != nullptr) fcgi->Stop(grace);
    });
    if (http != nullptr) http->Stop(grace);
    fcgiStop.join();
    if (metrics != nullptr) metrics->Stop(std::chrono::milliseconds(200));
  }

 private:
  // Records `server`, or stops it at once when stopping has begun.
  template <typename Server>
  void addOrStop(Server* server, Server** slot) EXCLUDES(mutex_) {
    {
      kelo::MutexLock lock(&mutex_);
      if (!stopping_) {
        *slot = server;
        return;
      }
    }
    server->Stop(std::chrono::milliseconds(0));
  }
  template <typename Server>
  static double open(const Server* server) {
    return server == nullptr ? 0 : static_cast<double>(server->OpenConnections());
  }

  kelo::Mutex mutex_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  kelo::net::HttpServer* http_ GUARDED_BY(mutex_) = nullptr;
  kelo::net::FcgiServer* fcgi_ GUARDED_BY(mutex_) = nullptr;
  kelo::net::HttpServer* metrics_ GUARDED_BY(mutex_) = nullptr;
};

// The body of the FastCGI thread. Ends the process through a FATAL line when
// the listener can't be opened or accepting fails, unless it is stopping.
void runFcgiServer(const std::string& fcgiserv, const kelo::net::Router& router,
                   Listeners* listeners) {
  std::unique_ptr<kelo::net::FcgiServer> server;
  vesk::Error err = kelo::net::FcgiServer::Listen(fcgiserv, &server);
  if (!err) {
    listeners->AddFcgi(server.get());
    err = server->Serve(router);
  }
  if (err && !listeners->Stopping()) LOG(FATAL) << "Cannot start fcgi server: " << err.Text();
  // The server stays for the stopping thread, which ends the process.
  server.release();
}

// SIGTERM and SIGINT, blocked in every thread and taken by sigwait in
// awaitStop. Call before any thread starts, so that all inherit the mask.
sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// The stopping thread: waits for SIGTERM or SIGINT, then marks the service
// unhealthy, stops the listeners (requests in flight get `grace`), flushes
// the logs and ends the process with status 0. The generator and any
// connection past its grace may still run, so no destructor runs.
[[noreturn]] void awaitStop(sigset_t signals, std::chrono::milliseconds grace, Listeners* listeners,
                            kelo::ops::Health* health) {
  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  LOG(INFO) << "Stopping on " << (signal == SIGINT ? "SIGINT" : "SIGTERM") << "...";
  health->SetStopping();
  listeners->Stop(grace);
  LOG(INFO) << "Stopped.";
  kelo::logging::Flush();
  fflush(nullptr);
  _exit(0);
}

// What the HTTP listener refused, dropped and holds, with labels from fixed
// sets.
void addHttpListenerMetrics(kelo::ops::Registry* registry, Listeners* listeners) {
  using kelo::net::HttpServer;
  for (int status : HttpServer::kRejectionStatuses) {
    registry->AddCounterFunc("kelo_http_rejected_requests_total",
                             "Requests refused before the route table saw them, by status.",
                             [listeners, status] {
                               return listeners->FromHttp([status](const HttpServer& s) {
                                 return static_cast<double>(s.Rejected(status));
                               });
                             },
                             {{"status", std::to_string(status)}});
  }
  registry->AddCounterFunc("kelo_http_timed_out_connections_total",
                           "Connections closed because their client stalled past a time-out.",
                           [listeners] {
                             return listeners->FromHttp([](const HttpServer& s) {
                               return static_cast<double>(s.TimedOut());
                             });
                           });
  registry->AddCounterFunc(
      "kelo_http_reclaimed_connections_total",
      "Connections waiting on their client, closed when descriptors ran short.", [listeners] {
        return listeners->FromHttp(
            [](const HttpServer& s) { return static_cast<double>(s.Reclaimed()); });
      });
  constexpr const char* kStates[HttpServer::kConnectionStates] = {"idle", "request", "answering",
                                                                  "sending", "closing"};
  for (size_t i = 0; i < HttpServer::kConnectionStates; ++i) {
    registry->AddGaugeFunc(
        "kelo_http_connections",
        "Open HTTP connections by what they wait for: idle (the next request), request (the "
        "rest of one), answering (the service, such as a queued lyric), sending (the client "
        "to read), closing.",
        [listeners, i] {
          return listeners->FromHttp(
              [i](const HttpServer& s) { return static_cast<double>(s.CountConnections()[i]); });
        },
        {{"state", kStates[i]}});
  }
}

// The operators' side: counts requests and lyrics into a registry and, when
// `address` is set, serves "/metrics" and "/healthz" on a listener of its
// own, with the public listener's time-outs but free to take the descriptors
// that one leaves. Ends the process through a FATAL line when that listener
// can't be opened. Everything made here lives as long as the process.
void startMetrics(const std::string& address, kelo::net::HttpLimits limits, vesk::Vesk* df,
                  kelo::LyricCache* cache, kelo::LyricQueue* queue, kelo::LyricHandlers* handlers,
                  const kelo::CardHandler* cards, kelo::net::Router* router, Listeners* listeners,
                  kelo::ops::Health* health) {
  if (address.empty()) return;
  auto* registry = new kelo::ops::Registry;
  kelo::ops::AddProcessMetrics(registry);
  auto* requests = new kelo::ops::RequestMetrics(registry);
  router->Observe(requests->Observer());
  kelo::ops::AddCacheMetrics(registry, [cache] { return cache->stats(); });
  kelo::ops::AddCardMetrics(registry, [cards] { return cards->stats(); });
  auto* lyrics = new kelo::ops::LyricMetrics(registry);
  handlers->ObserveLyrics(
      [lyrics](const kelo::Lyric& lyric, bool seeded) { lyrics->Served(lyric, seeded); });
  kelo::ops::LyricMetrics::AddQueued(registry,
                                     [queue] { return static_cast<double>(queue->Puts()); });
  registry->AddGaugeFunc("kelo_lyric_queue_length", "Lyrics composed in advance, waiting.",
                         [queue] { return static_cast<double>(queue->Size()); });
  registry->AddGaugeFunc("kelo_archive_max_song_number",
                         "The archive's highest song number, as the composer uses it.", [df] {
                           int64_t maxId = 0;
                           if (df->GetLocalMaxId(&maxId)) return std::nan("");
                           return static_cast<double>(maxId);
                         });
  // What "/healthz" answers, for alerting: a Prometheus scrape sees no
  // status code of another route.
  registry->AddGaugeFunc(
      "kelo_ready", "1 while the service answers 200 on /healthz, 0 while starting or stopping.",
      [health] { return health->Check() == kelo::ops::Health::State::kReady ? 1.0 : 0.0; });
  constexpr char kOpenName[] = "kelo_open_connections";
  constexpr char kOpenHelp[] = "Connections accepted and not yet closed, by listener.";
  registry->AddGaugeFunc(kOpenName, kOpenHelp, [listeners] { return listeners->OpenHttp(); },
                         {{"listener", "http"}});
  registry->AddGaugeFunc(kOpenName, kOpenHelp, [listeners] { return listeners->OpenFcgi(); },
                         {{"listener", "fcgi"}});
  registry->AddGaugeFunc(kOpenName, kOpenHelp, [listeners] { return listeners->OpenMetrics(); },
                         {{"listener", "metrics"}});
  addHttpListenerMetrics(registry, listeners);

  auto* opsRouter = new kelo::net::Router;
  kelo::ops::AddOpsRoutes(opsRouter, registry, health);
  std::unique_ptr<kelo::net::HttpServer> server;
  if (vesk::Error err = kelo::net::HttpServer::Listen(address, &server, /*threads=*/1, limits)) {
    LOG(FATAL) << "Cannot start metrics server: " << err.Text();
  }
  listeners->AddMetrics(server.get());
  std::thread([listeners, opsRouter, server = server.release()] {
    vesk::Error err = server->Serve(*opsRouter);
    if (err && !listeners->Stopping()) LOG(FATAL) << "Cannot serve metrics: " << err.Text();
  }).detach();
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

// The read cache's default budget: a quarter of physical memory, which holds
// a whole archive of a hundred thousand songs on a machine of 8 GB. The
// budget is a bound, not an allocation: the cache takes what the archive
// needs.
int64_t defaultCacheMegabytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 512;
  const int64_t mb = static_cast<int64_t>(pages) / 4 * pageSize >> 20;
  return std::clamp<int64_t>(mb, 64, int64_t{1} << 20);
}

// The origin that pages name in their link previews: empty, or a scheme and
// host that ParsePublicUrl accepts, kept without a final "/".
class PublicUrl : public kelo::flags::StringValue {
 public:
  using StringValue::StringValue;
  std::string Set(std::string_view text) override {
    std::string origin;
    if (!text.empty()) {
      if (std::string err = kelo::ParsePublicUrl(text, &origin); !err.empty()) return err;
    }
    return StringValue::Set(origin);
  }
};

}  // namespace

int main(int argc, char** argv) {
#ifdef KELO_WITH_MIMALLOC
  // Pages that closed connections leave free go back to the system at once,
  // so that memory falls to its idle level after a crowd has gone; mimalloc
  // would otherwise keep them for reuse. It costs no measurable CPU.
  mi_option_set(mi_option_page_reset, 1);
  mi_option_set(mi_option_decommit_delay, 0);
#endif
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
  // Ranged options; seconds up to a day.
  auto ranged = [&flags](const char* name, int64_t value, int64_t min, int64_t max,
                         const char* usage) {
    return static_cast<kelo::flags::RangedInt64Value*>(
               flags.Var(std::make_unique<kelo::flags::RangedInt64Value>(value, min, max), name,
                         usage))
        ->get();
  };
  constexpr int64_t kDay = 24 * 60 * 60;
  const int64_t* httpThreads =
      ranged("http_threads", 0, 0, 1024, "threads serving http connections (0: one per core)");
  const int64_t* cacheMb =
      static_cast<CacheMegabytes*>(
          flags.Var(std::make_unique<CacheMegabytes>(defaultCacheMegabytes()), "lyric_cache_mb",
                    "memory for the lyric read cache, in megabytes (0: no cache; "
                    "default: a quarter of physical memory)"))
          ->get();
  const std::string* publicUrl =
      static_cast<PublicUrl*>(
          flags.Var(std::make_unique<PublicUrl>(""), "public_url",
                    "scheme and host that link previews name, e.g. https://example.org "
                    "(empty: each request's own)"))
          ->get();
  const int64_t* cardMb = static_cast<CacheMegabytes*>(
                              flags.Var(std::make_unique<CacheMegabytes>(64), "card_cache_mb",
                                        "memory for rendered share cards, in megabytes (0: none)"))
                              ->get();
  const int64_t* cardThreads = ranged("card_threads", 1, 1, 64, "threads rendering share cards");
  const int64_t* cardQueue = ranged("card_queue", 32, 0, 1 << 16,
                                    "share cards that may wait for a rendering thread before 503");
  const std::string* metricsserv =
      flags.String("metrics", "", "metrics and health server address, host:port (none when empty)");
  const int64_t* shutdownGrace =
      ranged("shutdown_grace", 5, 0, kDay,
             "seconds that requests in flight get to finish on SIGTERM or SIGINT");
  const int64_t* headerTimeout =
      ranged("http_header_timeout", 60, 1, kDay,
             "seconds an http client gets to send a request's header, from its first byte");
  const int64_t* bodyTimeout = ranged("http_body_timeout", 60, 1, kDay,
                                      "seconds an http client may pause while sending a body");
  const int64_t* keepAliveTimeout =
      ranged("http_keepalive_timeout", 75, 1, kDay,
             "seconds an idle http connection is kept open between requests");
  const int64_t* sendTimeout =
      ranged("http_send_timeout", 60, 1, kDay,
             "seconds an http client may leave an answer unread before it is dropped");
  flags.ParseOrExit(argc, argv);
  const std::string ignored = flags.IgnoredArguments();
  fputs(ignored.c_str(), stderr);
  // A client or a log reader that has gone must not end the process: a
  // write to it fails instead. SIGHUP, which log rotation sends, and the two
  // user signals have no meaning here.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
  const sigset_t stopSignals = blockStopSignals();
  kelo::logging::Start(argv[0]);

  LOG(INFO) << "Starting...";
  kelo::net::RaiseDescriptorLimit();
  const size_t threads = *httpThreads > 0 ? static_cast<size_t>(*httpThreads) : 0;
  kelo::net::HttpLimits httpLimits;
  httpLimits.header = std::chrono::seconds(*headerTimeout);
  httpLimits.body = std::chrono::seconds(*bodyTimeout);
  httpLimits.keepAlive = std::chrono::seconds(*keepAliveTimeout);
  httpLimits.send = std::chrono::seconds(*sendTimeout);

  std::unique_ptr<vesk::KVS> kvs;
  if (vesk::Error err = kelo::OpenLevelDB(kDatabaseDir, /*createIfMissing=*/false, &kvs)) {
    LOG(FATAL) << "Cannot open db: " << err.Text();
  }
  vesk::Vesk df(std::move(kvs));

  // The archive stays locked by this process, so what the cache keeps never
  // goes stale.
  kelo::ArchiveLyricTexts archiveTexts(&df);
  const size_t cacheBytes = static_cast<size_t>(*cacheMb) << 20;
  // The table of songs is sized once: the maximum cannot change while the
  // archive is locked. An archive without one composes nothing anyway.
  int64_t maxId = 0;
  (void)df.GetLocalMaxId(&maxId);
  kelo::LyricCache lyricCache(&archiveTexts, cacheBytes, std::max<int64_t>(maxId, 0) + 1);
  LOG(INFO) << "Lyric cache budget: " << *cacheMb << " MB (" << cacheBytes << " bytes)";
  // Filled in the background while requests are already served, in one pass
  // over the archive in key order, at a lower priority so that it yields the
  // cores to them; it stops at the first song that finds the cache full, so
  // it never evicts.
  std::thread([&lyricCache, maxId] {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    const auto start = std::chrono::steady_clock::now();
    if (maxId <= 0) return;
    const int64_t read = lyricCache.WarmUp(0, maxId);
    const kelo::LyricCache::Stats s = lyricCache.stats();
    LOG(INFO) << "Lyric cache warmed: read " << read << " songs in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << " s; holds " << s.entries << " songs in " << s.bytes << " bytes";
  }).detach();

  kelo::LyricQueue randomLyricChan(kelo::kRandomLyricCapacity);
  std::thread(kelo::generator, &df, &lyricCache, &randomLyricChan).detach();

  kelo::LyricHandlers handlers(&df, &lyricCache, tpl.get(), &randomLyricChan);
  handlers.ComposeAtOnceFrom(&lyricCache);
  handlers.SetPublicOrigin(*publicUrl);
  // Seeded lyrics that need a read of the archive are composed on threads of
  // their own, so that a slow archive holds up lyric requests only, never
  // static files; those the cache serves whole are composed at once.
  kelo::net::WorkPool composers(threads);
  const kelo::LyricHandlers::Offload offload = [&composers](std::function<void()> work) {
    composers.Post(std::move(work));
  };
  kelo::net::Router router;
  router.HandleAsync("/", [&handlers, &offload](const kelo::net::Request& r, kelo::net::Reply w) {
    handlers.indexAsync(r, std::move(w), offload);
  });
  router.HandleAsync("/rlg",
                     [&handlers, &offload](const kelo::net::Request& r, kelo::net::Reply w) {
                       handlers.generateAsync(r, std::move(w), offload);
                     });
  // Cards render on a pool of their own, below the listeners' priority, so a
  // crowd of new cards never holds up pages or static files.
  kelo::CardHandler cards(
      [&df, &lyricCache](int64_t seed) { return kelo::NewLyric(&df, seed, &lyricCache)->String(); },
      {.threads = static_cast<size_t>(*cardThreads),
       .queue = static_cast<size_t>(*cardQueue),
       .cacheBytes = static_cast<size_t>(*cardMb) << 20,
       .niceness = 10},
      kelo::card::RenderCard);
  router.HandleAsync("/card/", [&cards](const kelo::net::Request& r, kelo::net::Reply w) {
    cards.Serve(r, std::move(w));
  });
  router.Handle("/r/", kelo::net::StaticFileHandler(kStaticDir));
  router.Handle("/favicon.ico", kelo::net::StaticFileHandler(kStaticDir));

  // Ready once both public listeners take connections (a front server that
  // trusts "/healthz" sends at once, and a refused request counts against
  // the instance for a while), the maximum was read and the queue has had a
  // lyric.
  Listeners listeners;
  kelo::ops::Health health([&df, &randomLyricChan, &listeners] {
    int64_t maxId = 0;
    return listeners.PublicListening() && randomLyricChan.Puts() > 0 && !df.GetLocalMaxId(&maxId) &&
           maxId != 0;
  });
  startMetrics(*metricsserv, httpLimits, &df, &lyricCache, &randomLyricChan, &handlers, &cards,
               &router, &listeners, &health);
  std::thread(awaitStop, stopSignals, std::chrono::seconds(*shutdownGrace), &listeners, &health)
      .detach();

  std::thread(runFcgiServer, *fcgiserv, std::cref(router), &listeners).detach();

  std::unique_ptr<kelo::net::HttpServer> http;
  vesk::Error err = kelo::net::HttpServer::Listen(*httpserv, &http, threads, httpLimits);
  if (!err) {
    listeners.AddHttp(http.get());
    err = http->Serve(router);
  }
  if (err && !listeners.Stopping()) LOG(FATAL) << "Cannot start http server: " << err.Text();
  if (listeners.Stopping()) {
    // The stopping thread ends the process once the listeners are done.
    for (;;) pause();
  }

  (void)df.Close();
  kelo::logging::Flush();
  // The generator, the FastCGI server and connection threads may still run;
  // they share the objects above, so leave without running any destructor.
  fflush(nullptr);
  _exit(0);
}
