// The lyric service's command: reads the page template and the command
// line, starts the service on the archive "kelo.db" and runs it until a
// listener fails, a generator's composition fails (its error on standard
// error, status 2), or SIGTERM or SIGINT asks for an orderly stop; SIGHUP
// reloads the archive (see Service::Reload).
#include <glog/logging.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cpu_budget.h"
#include "base/memory_limit.h"
#include "server/flags/flag_set.h"
#include "server/flags/values.h"
#include "server/handlers/page_template.h"
#include "server/handlers/share_preview.h"
#include "server/logging/logging.h"
#include "server/net/asset_version.h"
#include "server/net/listener.h"
#include "server/ops/machine_budget.h"
#include "server/service.h"
#include "vesk/error.h"

#ifdef KELO_WITH_MIMALLOC
#include <mimalloc.h>
#endif

namespace {

// Fixed paths, relative to the working directory.
constexpr char kTemplatePath[] = "tmpl/index.html";
constexpr char kDatabaseDir[] = "kelo.db";
constexpr char kStaticDir[] = "pub/";

// SIGTERM and SIGINT (stop) and SIGHUP (reload the archive), blocked in
// every thread and taken by sigwait in main. Call before any thread starts,
// so that all inherit the mask.
sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// The read cache's budget in megabytes: not negative, at most 1 TB.
class CacheMegabytes : public kelo::flags::Int64Value {
 public:
  using Int64Value::Int64Value;
  kelo::base::Error Set(std::string_view text) override {
    int64_t mb = 0;
    if (kelo::base::Error err = kelo::flags::ParseInt64(text, &mb)) return err;
    if (mb < 0 || mb > (int64_t{1} << 20)) return kelo::flags::ErrRange;
    return Int64Value::Set(text);
  }
};

// The origin that pages name in their link previews: empty, or a scheme and
// host that ParsePublicUrl accepts, kept without a final "/".
class PublicUrl : public kelo::flags::StringValue {
 public:
  using StringValue::StringValue;
  kelo::base::Error Set(std::string_view text) override {
    std::string origin;
    if (!text.empty()) {
      if (kelo::base::Error err = kelo::ParsePublicUrl(text, &origin)) return err;
    }
    return StringValue::Set(origin);
  }
};

// Renders that may wait for a card thread: a card is only ever drawn from
// the queue, so with no room pages would name cards that always fail.
class CardQueue : public kelo::flags::Int64Value {
 public:
  using Int64Value::Int64Value;
  kelo::base::Error Set(std::string_view text) override {
    int64_t n = 0;
    if (kelo::base::Error err = kelo::flags::ParseInt64(text, &n)) return err;
    if (n < 1) {
      return kelo::flags::Refused(
          "at least 1 is needed: cards are drawn only from the queue, so none would ever be");
    }
    if (n > (int64_t{1} << 16)) return kelo::flags::ErrRange;
    return Int64Value::Set(text);
  }
};

// The Host values whose pages may name their own origin when -public_url is
// not set, as ParseAllowedHosts reads them.
class AllowedHosts : public kelo::flags::StringValue {
 public:
  using StringValue::StringValue;
  kelo::base::Error Set(std::string_view text) override {
    std::vector<std::string> hosts;
    if (kelo::base::Error err = kelo::ParseAllowedHosts(text, &hosts)) return err;
    hosts_ = std::move(hosts);
    return StringValue::Set(text);
  }
  const std::vector<std::string>& hosts() const { return hosts_; }

 private:
  std::vector<std::string> hosts_;
};

// Status 2 with `text` and a line feed on standard error, after what is
// logged so far.
int exitWithText(const std::string& text) {
  kelo::logging::Flush();
  fprintf(stderr, "%s\n", text.c_str());
  fflush(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef KELO_WITH_MIMALLOC
  // Pages that closed connections leave free go back to the system at once,
  // so that memory falls to its idle level after a crowd has gone; mimalloc
  // would otherwise keep them for reuse. It costs no measurable CPU.
  mi_option_set(mi_option_page_reset, 1);
  mi_option_set(mi_option_decommit_delay, 0);
  // The read cache's songs are read at random all over it: over 4 KiB pages
  // a large archive's reads nearly all miss the processor's TLB as well.
  // mimalloc asks for transparent 2 MiB pages (where the system grants them
  // on request), which cover a 100,000-song cache with a few hundred
  // entries. It keeps such memory for reuse rather than giving it back page
  // by page, which costs the idle service about 5 MB; memory after a crowd
  // stays within its bound.
  // Under a memory limit the 2 MiB pages are not worth it: one live entry
  // keeps a whole such page resident, and what the heaps keep beyond the
  // cache's budget counts against the limit. Nor where the operator chose
  // with mimalloc's own MIMALLOC_LARGE_OS_PAGES: memory in such pages is
  // never handed back while any block of its segment lives, so after a
  // reload to a smaller archive under load the process keeps about the
  // larger one's footprint (bench/reload: 755-846 MB against 254 MB on a
  // fresh start; 247 MB with MIMALLOC_LARGE_OS_PAGES=0).
  if (!kelo::base::ProcessMemoryLimit().fromCgroup() &&
      getenv("MIMALLOC_LARGE_OS_PAGES") == nullptr) {
    mi_option_set(mi_option_large_os_pages, 1);
  }
#endif
  const kelo::ops::CacheBudgets budgets = kelo::ops::DefaultCacheBudgets(
      kelo::base::ProcessMemoryLimit(), kelo::base::DefaultThreadCount());
  kelo::flags::FlagSet flags(argv[0]);
  kelo::logging::DeclareFlags(flags);

  // The page is read before the command line, so a missing or broken template
  // is reported even to -help (below, once the options are declared).
  std::unique_ptr<kelo::PageTemplate> tpl;
  const vesk::Error tplErr = kelo::PageTemplate::Load(
      kTemplatePath, kelo::net::AssetVersion(std::string(kStaticDir) + "r"), &tpl);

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
      ranged("http_threads", 0, 0, 1024,
             "threads serving http connections, and as many composing lyrics (0: one per CPU "
             "the process may use, its affinity mask cut to its cgroup's CPU quota)");
  const int64_t* cacheMb =
      static_cast<CacheMegabytes*>(
          flags.Var(std::make_unique<CacheMegabytes>(budgets.lyricBytes >> 20), "lyric_cache_mb",
                    "memory for the lyric read cache, in megabytes (0: no cache; default: "
                    "a quarter of physical memory, or under a cgroup memory limit two fifths "
                    "of what the service's own working set leaves of it)"))
          ->get();
  const std::string* publicUrl =
      static_cast<PublicUrl*>(
          flags.Var(std::make_unique<PublicUrl>(""), "public_url",
                    "scheme and host that link previews name, e.g. https://example.org "
                    "(empty: the request's Host if -allowed_hosts names it, else none)"))
          ->get();
  const AllowedHosts* allowedHosts = static_cast<AllowedHosts*>(flags.Var(
      std::make_unique<AllowedHosts>(""), "allowed_hosts",
      "without -public_url, the Host values whose pages name their own origin in link "
      "previews, separated by commas; a host without a port admits any port (empty: none)"));
  const int64_t* pageGzip =
      ranged("page_gzip", 0, 0, 12,
             "gzip level of pages for clients that take gzip, 1 (fastest) to 12 (0: never; "
             "the service's CPU time for a page then grows from about 14 to 33 microseconds)");
  const int64_t* cardMb =
      static_cast<CacheMegabytes*>(
          flags.Var(std::make_unique<CacheMegabytes>(budgets.cardBytes >> 20), "card_cache_mb",
                    "memory for rendered share cards, in megabytes (0: none; "
                    "default: 64, less under a small cgroup memory limit)"))
          ->get();
  const int64_t* cardThreads = ranged("card_threads", 1, 1, 64, "threads rendering share cards");
  const int64_t* cardQueue =
      static_cast<CardQueue*>(
          flags.Var(std::make_unique<CardQueue>(32), "card_queue",
                    "share cards that may wait for a rendering thread before 503 (1 to 65536)"))
          ->get();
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
  if (tplErr) {
    // Status 2 whatever the command line says; -help still lists the options,
    // for an operator who asks outside the working directory.
    fprintf(stderr, "%s\n", tplErr.Text().c_str());
    const kelo::flags::ParseResult parsed =
        flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.status == kelo::flags::ParseResult::Status::kHelp)
      fputs(parsed.output.c_str(), stderr);
    return 2;
  }
  flags.ParseOrExit(argc, argv);
  const std::string ignored = flags.IgnoredArguments();
  fputs(ignored.c_str(), stderr);
  // A client or a log reader that has gone must not end the process: a
  // write to it fails instead. The two user signals have no meaning here.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
  const sigset_t stopSignals = blockStopSignals();
  kelo::logging::Start(argv[0]);

  LOG(INFO) << "Starting...";
  const kelo::base::CpuBudget& cpus = kelo::base::ProcessCpuBudget();
  const kelo::base::MemoryLimit& memory = kelo::base::ProcessMemoryLimit();
  LOG(INFO) << "CPUs: " << cpus.Describe() << "; serving threads "
            << (*httpThreads > 0 ? std::to_string(*httpThreads) + " (-http_threads)"
                                 : std::to_string(cpus.cpus));
  LOG(INFO) << "Memory: " << memory.Describe() << "; lyric cache " << *cacheMb << " MB, card cache "
            << *cardMb << " MB"
            << (*cacheMb == static_cast<int64_t>(budgets.lyricBytes >> 20) ? " (derived from it)"
                                                                           : " (-lyric_cache_mb)");
  if (memory.bytes() != 0 && static_cast<uint64_t>(*cacheMb + *cardMb) << 20 >= memory.bytes()) {
    LOG(WARNING) << "The caches' budgets (" << *cacheMb << " MB and " << *cardMb
                 << " MB) reach the process's memory limit of " << (memory.bytes() >> 20)
                 << " MB: once they fill, the kernel may kill the service";
  }
  kelo::net::RaiseDescriptorLimit();
  kelo::Service::Options options;
  options.http = *httpserv;
  options.fcgi = *fcgiserv;
  options.metrics = *metricsserv;
  options.httpThreads = *httpThreads > 0 ? static_cast<size_t>(*httpThreads) : 0;
  options.httpLimits.header = std::chrono::seconds(*headerTimeout);
  options.httpLimits.body = std::chrono::seconds(*bodyTimeout);
  options.httpLimits.keepAlive = std::chrono::seconds(*keepAliveTimeout);
  options.httpLimits.send = std::chrono::seconds(*sendTimeout);
  options.lyricCacheBytes = static_cast<size_t>(*cacheMb) << 20;
  options.publicOrigin = *publicUrl;
  options.allowedHosts = allowedHosts->hosts();
  options.pageGzipLevel = static_cast<int>(*pageGzip);
  options.cardThreads = static_cast<size_t>(*cardThreads);
  options.cardQueue = static_cast<size_t>(*cardQueue);
  options.cardCacheBytes = static_cast<size_t>(*cardMb) << 20;
  options.databaseDir = kDatabaseDir;
  options.staticDir = kStaticDir;
#ifdef KELO_WITH_MIMALLOC
  // Pages that held the closed archive's cache, and the segments they leave
  // wholly free, even those of threads that ended (the warm-ups'), go back
  // at once rather than when some thread next allocates.
  options.releaseFreedMemory = [] { mi_collect(/*force=*/true); };
#endif
  std::unique_ptr<kelo::Service> service;
  kelo::Service::StartFailure startFailure = kelo::Service::StartFailure::kNone;
  if (vesk::Error err = kelo::Service::Start(options, std::move(tpl), &service, &startFailure)) {
    // An archive that cannot say how many songs it holds is told as its own
    // error, alone on standard error, as a failed composition is (below).
    if (startFailure == kelo::Service::StartFailure::kNoMaxId) {
      return exitWithText(err.Text());
    }
    LOG(FATAL) << err.Text();
  }

  // Until SIGTERM or SIGINT, or until the service fails (a listener that
  // fails ends the process itself). SIGHUP reloads the archive at its path
  // and serves on; a failed reload keeps the archive in use and says why in
  // the log. Signals are taken on a thread of their own, so that this one
  // can wait for the service's failure beside them.
  int signal = 0;
  std::thread signalTaker([&service, &signal, &stopSignals] {
    for (;;) {
      int taken = 0;
      if (sigwait(&stopSignals, &taken) != 0) continue;
      if (taken != SIGHUP) {
        signal = taken;
        service->StopWaiting();
        return;
      }
      LOG(INFO) << "Reloading " << kDatabaseDir << " on SIGHUP...";
      (void)service->Reload();
    }
  });
  const vesk::Error failure = service->WaitForFailure();
  // The taker ends on a stop signal sent to it alone (also once a reload
  // under way has ended).
  if (failure) pthread_kill(signalTaker.native_handle(), SIGTERM);
  signalTaker.join();
  if (failure) {
    service->Stop(std::chrono::milliseconds(0));
    service.reset();
    return exitWithText(failure.Text());
  }
  LOG(INFO) << "Stopping on " << (signal == SIGINT ? "SIGINT" : "SIGTERM") << "...";
  service->Stop(std::chrono::seconds(*shutdownGrace));
  LOG(INFO) << "Stopped.";
  service.reset();
  kelo::logging::Flush();
  return 0;
}
