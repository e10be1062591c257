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
#include <thread>
#include <vector>

#include "base/cpu_budget.h"
#include "base/error.h"
#include "base/memory_limit.h"
#include "base/quota_cpus.h"
#include "server/flags/flag_set.h"
#include "server/handlers/page_template.h"
#include "server/logging/logging.h"
#include "server/net/asset_version.h"
#include "server/net/listener.h"
#include "server/ops/machine_budget.h"
#include "server/service.h"
#include "server/service_flags.h"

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
  // 4 KiB pages, unless the operator asks mimalloc for 2 MiB ones with its
  // own MIMALLOC_LARGE_OS_PAGES=1. Its large pages spare the TLB on a large
  // cache's random reads (composing in-process over 100,000 songs: 157k to
  // 207k lyrics/s), but over HTTP the gain does not show (100,000 songs,
  // /rlg?r=N on two CPUs: 163k req/s with them, 157-162k without; on three,
  // 108-109k against 113-116k), and mimalloc pins such memory: it never
  // hands a page back while any block of its segment lives, so the process
  // keeps a larger archive's footprint after a reload to a smaller one
  // (bench/reload: 755 MB against 254 MB on a fresh start; 247 MB on 4 KiB
  // pages) and holds more throughout (1,711 MB against 1,245 MB warmed on
  // 100,000 songs), which a memory limit counts.
#endif
  const kelo::ops::CacheBudgets budgets = kelo::ops::DefaultCacheBudgets(
      kelo::base::ProcessMemoryLimit(), kelo::base::DefaultThreadCount());
  kelo::flags::FlagSet flags(argv[0]);

  // The page is read before the command line, so a missing or broken template
  // is reported even to -help (below, once the options are declared).
  std::unique_ptr<kelo::PageTemplate> tpl;
  const kelo::base::Error tplErr = kelo::PageTemplate::Load(
      kTemplatePath, kelo::net::AssetVersion(std::string(kStaticDir) + "r"), &tpl);

  const kelo::ServiceFlags f = kelo::DeclareServiceFlags(
      flags, {.lyricCacheMb = static_cast<int64_t>(budgets.lyricBytes >> 20),
              .cardCacheMb = static_cast<int64_t>(budgets.cardBytes >> 20)});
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
  // Before the first thread (the logger's) starts: every thread inherits it.
  const std::string narrowed =
      *f.quotaCpus ? kelo::base::KeepOnQuotaCpus(kelo::base::ProcessCpuBudget()) : "";
  kelo::logging::Start(argv[0]);

  LOG(INFO) << "Starting...";
  const kelo::base::CpuBudget& cpus = kelo::base::ProcessCpuBudget();
  const kelo::base::MemoryLimit& memory = kelo::base::ProcessMemoryLimit();
  LOG(INFO) << "CPUs: " << cpus.Describe() << "; serving threads "
            << (*f.httpThreads > 0 ? std::to_string(*f.httpThreads) + " (-http_threads)"
                                   : std::to_string(cpus.cpus))
            << (narrowed.empty() ? "" : "; running on CPUs " + narrowed + " of the mask");
  LOG(INFO) << "Memory: " << memory.Describe() << "; lyric cache " << *f.lyricCacheMb
            << " MB, card cache " << *f.cardCacheMb << " MB"
            << (*f.lyricCacheMb == static_cast<int64_t>(budgets.lyricBytes >> 20)
                    ? " (derived from it)"
                    : " (-lyric_cache_mb)");
  if (memory.bytes() != 0 &&
      static_cast<uint64_t>(*f.lyricCacheMb + *f.cardCacheMb) << 20 >= memory.bytes()) {
    LOG(WARNING) << "The caches' budgets (" << *f.lyricCacheMb << " MB and " << *f.cardCacheMb
                 << " MB) reach the process's memory limit of " << (memory.bytes() >> 20)
                 << " MB: once they fill, the kernel may kill the service";
  }
  kelo::net::RaiseDescriptorLimit();
  kelo::Service::Options options;
  options.http = *f.http;
  options.fcgi = *f.fcgi;
  options.metrics = *f.metrics;
  options.httpThreads = *f.httpThreads > 0 ? static_cast<size_t>(*f.httpThreads) : 0;
  options.httpLimits.header = std::chrono::seconds(*f.headerTimeout);
  options.httpLimits.body = std::chrono::seconds(*f.bodyTimeout);
  options.httpLimits.keepAlive = std::chrono::seconds(*f.keepAliveTimeout);
  options.httpLimits.send = std::chrono::seconds(*f.sendTimeout);
  options.lyricCacheBytes = static_cast<size_t>(*f.lyricCacheMb) << 20;
  options.publicOrigin = *f.publicUrl;
  options.allowedHosts = *f.allowedHosts;
  options.pageGzipLevel = static_cast<int>(*f.pageGzip);
  options.cardThreads = static_cast<size_t>(*f.cardThreads);
  options.cardQueue = static_cast<size_t>(*f.cardQueue);
  options.cardCacheBytes = static_cast<size_t>(*f.cardCacheMb) << 20;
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
  if (kelo::base::Error err =
          kelo::Service::Start(options, std::move(tpl), &service, &startFailure)) {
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
  const kelo::base::Error failure = service->WaitForFailure();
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
  service->Stop(std::chrono::seconds(*f.shutdownGrace));
  LOG(INFO) << "Stopped.";
  service.reset();
  kelo::logging::Flush();
  return 0;
}
