// The running service as one object: the archive, its read cache and the
// cache's warm-up, the generator and its queue ("randomLyricChan"), the
// composers, the route table, the HTTP, FastCGI and operators' listeners,
// the metrics and the health answer. Start brings the parts up in that
// order, the listeners bound before the composers (whose work answers into
// them) and serving last; Stop ends the parts in the reverse order, each within
// a bound of its own, and joins every thread they run, so a whole service
// can start and stop in one process any number of times.
//
// Thread-safety: Stop, Reload, WaitForFailure and StopWaiting may be called
// from any thread once Start has returned; the rest is for the owning
// thread.
#ifndef SERVER_SERVICE_H_
#define SERVER_SERVICE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/handlers/page_template.h"
#include "server/net/http_server.h"

namespace kelo {

class Service {
 public:
  struct Options {
    // Listener addresses as HttpServer::Listen and FcgiServer::Listen take
    // them; no operators' listener when `metrics` is empty.
    std::string http = ":10080";
    std::string fcgi = "tcp://127.0.0.1:10081";
    std::string metrics;
    // Threads serving HTTP connections and composing lyrics; 0: one per core.
    size_t httpThreads = 0;
    net::HttpLimits httpLimits;
    size_t lyricCacheBytes = size_t{512} << 20;
    // The origin that link previews name; empty: each request's own, when
    // its Host is one of allowedHosts (ParseAllowedHosts), else none.
    std::string publicOrigin;
    std::vector<std::string> allowedHosts;
    // The level pages are gzipped at for clients that take gzip (1-12), 0
    // for never: it takes 2.5 times the CPU time of a plain page, which a front
    // server that compresses does in its place.
    int pageGzipLevel = 0;
    size_t cardThreads = 1;
    size_t cardQueue = 32;
    size_t cardCacheBytes = size_t{64} << 20;
    // The archive's directory and the static files' one ("/r/...").
    std::string databaseDir = "kelo.db";
    std::string staticDir = "pub/";
    // Called once an archive replaced by a reload is closed, on the thread
    // that closed it, to hand what the allocator keeps of its freed cache
    // back to the system (the allocator is the executable's choice).
    std::function<void()> releaseFreedMemory;
  };

  // What kept Start from serving, for a caller that answers them apart.
  enum class StartFailure {
    kNone,
    kPart,      // a part named in the error's text
    kNoMaxId,   // the archive gives no maximum song number
    kZeroMaxId  // the archive's maximum song number is 0
  };

  // Opens the archive, reads its maximum song number once, and starts every
  // part with `page` as the page's template. On success *out serves and
  // answers "/healthz" with 200 as soon as the generator has queued a lyric.
  // On failure *out is empty, what had started is stopped again, and the
  // error's text says which part failed: "Cannot open db: ...", "Cannot
  // start metrics server: ...", "Cannot start fcgi server: ..." or "Cannot
  // start http server: ...", of the kind of the part's own error (kPart).
  // An archive whose maximum cannot be read fails with the archive's own
  // error, unchanged (kNoMaxId); one whose maximum is 0 with
  // kInvalidLocalMaxId as the text (kZeroMaxId). `failure`, when
  // not null, is set to which.
  static base::Error Start(const Options& options, std::unique_ptr<PageTemplate> page,
                           std::unique_ptr<Service>* out, StartFailure* failure = nullptr);

  // Stops (with no grace) if Stop has not run, and closes the archive.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The orderly stop: "/healthz" answers 503 from now on; the public
  // listeners stop accepting together and give requests in flight up to
  // `grace` between them, then the operators' listener stops (200 ms for a
  // scrape under way); requests still waiting then are dropped unanswered;
  // the composers finish the work posted to them, and the archives close,
  // the one in use last, with every thread joined. Returns after at most
  // the grace, the operators' 200 ms and the compositions under way. Later
  // calls return at once. (A listener that fails while serving ends the
  // process through a FATAL log line.)
  void Stop(std::chrono::milliseconds grace);

  // Blocks until the service can no longer serve, and returns why: the
  // error of a generator whose composition failed (of any archive open), the
  // first if several did. Returns no error once StopWaiting has been
  // called. The service still runs either way: the caller stops it.
  base::Error WaitForFailure();

  // Makes WaitForFailure return, now or when it is called next, without an
  // error unless one came first. Safe from any thread.
  void StopWaiting();

  // Opens the archive now at the archive's directory (as an operator leaves
  // it after moving a new one into its place) and, once it is warmed beside
  // the one in use as far as the cache's budget allows, answers every route
  // from it at once; requests under way finish on the old one, which is
  // closed after them. Returns no error on success. If the new one cannot
  // be opened (a directory locked by another process, the same one again,
  // no maximum) or the service is stopping, returns why, logged, and keeps
  // the one in use. Safe from any thread; reloads run one at a time.
  base::Error Reload();

  // The bound ports of the listeners (0 for a Unix socket or none), for
  // callers that asked for port 0.
  int HttpPort() const;
  int FcgiPort() const;
  int MetricsPort() const;

  struct Parts;

 private:
  explicit Service(std::unique_ptr<Parts> parts);

  std::unique_ptr<Parts> parts_;
};

}  // namespace kelo

#endif  // SERVER_SERVICE_H_
