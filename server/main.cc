// The lyric service: composes lyrics from the archive "kelo.db" and serves
// them over HTTP and FastCGI with one route table. Runs until it is killed or
// a listener fails; see the start-up order in main.
#include <glog/logging.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "server/flags/flag_set.h"
#include "server/handlers/handlers.h"
#include "server/handlers/page_template.h"
#include "server/logging/logging.h"
#include "server/net/fcgi_server.h"
#include "server/net/http_server.h"
#include "server/net/listener.h"
#include "server/net/router.h"
#include "server/net/static_files.h"
#include "server/net/work_pool.h"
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
  const int64_t* httpThreads =
      flags.Int64("http_threads", 0, "threads serving http connections (0: one per core)");
  flags.ParseOrExit(argc, argv);
  kelo::logging::Start(argv[0]);

  LOG(INFO) << "Starting...";
  kelo::net::RaiseDescriptorLimit();
  const size_t threads = *httpThreads > 0 ? static_cast<size_t>(*httpThreads) : 0;

  std::unique_ptr<vesk::KVS> kvs;
  if (vesk::Error err = kelo::OpenLevelDB(kDatabaseDir, /*createIfMissing=*/false, &kvs)) {
    LOG(FATAL) << "Cannot open db: " << err.Text();
  }
  vesk::Vesk df(std::move(kvs));

  kelo::LyricQueue randomLyricChan(kelo::kRandomLyricCapacity);
  std::thread(kelo::generator, &df, &randomLyricChan).detach();

  kelo::LyricHandlers handlers(&df, tpl.get(), &randomLyricChan);
  // Seeded lyrics are composed on threads of their own, so that a slow
  // archive holds up lyric requests only, never static files.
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
  router.Handle("/r/", kelo::net::StaticFileHandler(kStaticDir));
  router.Handle("/favicon.ico", kelo::net::StaticFileHandler(kStaticDir));

  std::thread(runFcgiServer, *fcgiserv, std::cref(router)).detach();

  if (vesk::Error err = kelo::net::ListenAndServeHTTP(*httpserv, router, threads)) {
    LOG(FATAL) << "Cannot start http server: " << err.Text();
  }

  (void)df.Close();
  kelo::logging::Flush();
  // The generator, the FastCGI server and connection threads may still run;
  // they share the objects above, so leave without running any destructor.
  fflush(nullptr);
  _exit(0);
}
