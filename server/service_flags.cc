/*
 * Registers the command-line options on the caller's FlagSet and hands back pointers to where
 * their values live. Options whose text needs more than a number range get a small value class
 * that overrides Set: it checks the text first and passes it to its base class only when it is
 * good, so a refused text leaves the earlier value standing. Nothing is parsed while declaring;
 * the pointers show defaults until the set is parsed, and may be used only while the set lives.
 */
#include "server/service_flags.h"

#include <memory>
#include <string_view>
#include <utility>

#include "server/flags/values.h"
#include "server/handlers/share_preview.h"
#include "server/logging/logging.h"

namespace kelo {
namespace {

// The read cache's budget in megabytes: not negative, at most 1 TB.
class CacheMegabytes : public flags::Int64Value {
 public:
  using Int64Value::Int64Value;
  // The text is parsed here only to check its range; the base class parses it again to store it.
  base::Error Set(std::string_view text) override {
    int64_t mb = 0;
    if (base::Error err = flags::ParseInt64(text, &mb)) return err;
    // The limit itself passes: 1048576 is taken and 1048577 gives ErrRange. At the limit the
    // budget is 2^40 bytes, so turning megabytes into bytes cannot overflow 64 bits.
    if (mb < 0 || mb > (int64_t{1} << 20)) return flags::ErrRange;
    return Int64Value::Set(text);
  }
};

// The origin that pages name in their link previews: empty, or a scheme and
// host that ParsePublicUrl accepts, kept without a final "/".
class PublicUrl : public flags::StringValue {
 public:
  using StringValue::StringValue;
  base::Error Set(std::string_view text) override {
    std::string origin;
    // Empty text skips the parser and stores an empty origin, so an option set earlier can be set
    // back to none.
    if (!text.empty()) {
      if (base::Error err = ParsePublicUrl(text, &origin)) return err;
    }
    // Stores the origin as ParsePublicUrl wrote it, not the text as typed, so readers need not
    // trim it.
    return StringValue::Set(origin);
  }
};

// Renders that may wait for a card thread: a card is only ever drawn from
// the queue, so with no room pages would name cards that always fail.
class CardQueue : public flags::Int64Value {
 public:
  using Int64Value::Int64Value;
  base::Error Set(std::string_view text) override {
    int64_t n = 0;
    if (base::Error err = flags::ParseInt64(text, &n)) return err;
    // Too small a number is refused with its reason rather than with ErrRange; above the upper
    // limit (65536 passes, 65537 does not) the plain range error is enough.
    if (n < 1) {
      return flags::Refused(
          "at least 1 is needed: cards are drawn only from the queue, so none would ever be");
    }
    if (n > (int64_t{1} << 16)) return flags::ErrRange;
    return Int64Value::Set(text);
  }
};

// The Host values whose pages may name their own origin when -public_url is
// not set, as ParseAllowedHosts reads them.
class AllowedHosts : public flags::StringValue {
 public:
  using StringValue::StringValue;
  base::Error Set(std::string_view text) override {
    std::vector<std::string> hosts;
    // Parsed into a local list, so that a refused text leaves hosts_ as it was.
    if (base::Error err = ParseAllowedHosts(text, &hosts)) return err;
    // The new list replaces the old one: when the option is given twice, the last one counts and
    // the hosts are not merged.
    hosts_ = std::move(hosts);
    return StringValue::Set(text);
  }
  // Returned by reference because DeclareServiceFlags keeps the address of this list; a later Set
  // changes what that address shows.
  const std::vector<std::string>& hosts() const { return hosts_; }

 private:
  // Filled only by Set, not from the constructor's text, so a default other than "" would leave
  // this list empty.
  std::vector<std::string> hosts_;
};

}  // namespace

ServiceFlags DeclareServiceFlags(flags::FlagSet& flags, const ServiceFlagDefaults& defaults) {
  logging::DeclareFlags(flags);
  ServiceFlags f;
  f.fcgi = flags.String("fcgi", "tcp://127.0.0.1:10081", "fcgi server address");
  f.http = flags.String("http", ":10080", "http server address");
  // Ranged options; seconds up to a day.
  auto ranged = [&flags](const char* name, int64_t value, int64_t min, int64_t max,
                         const char* usage) {
    // The cast is unchecked: it relies on Var returning the very object it was given. The type
    // named here must stay the same as the one made in the next line.
    return static_cast<flags::RangedInt64Value*>(
               flags.Var(std::make_unique<flags::RangedInt64Value>(value, min, max), name, usage))
        ->get();
  };
  auto megabytes = [&flags](const char* name, int64_t value, const char* usage) {
    // The default goes in through the constructor and does not pass CacheMegabytes::Set, so the
    // caller must supply one within the range.
    return static_cast<CacheMegabytes*>(
               flags.Var(std::make_unique<CacheMegabytes>(value), name, usage))
        ->get();
  };
  constexpr int64_t kDay = 24 * 60 * 60;
  f.httpThreads =
      ranged("http_threads", 0, 0, 1024,
             "threads serving http connections, and as many composing lyrics (0: one per CPU "
             "the process may use, its affinity mask cut to its cgroup's CPU quota)");
  f.quotaCpus = flags.Bool(
      "quota_cpus", true,
      "under a CPU quota smaller than the affinity mask, run on as many CPUs of the mask as the "
      "quota allows: threads that run on every CPU of the mask take slices of the quota on each, "
      "and the process is throttled with its quota unspent");
  f.lyricCacheMb = megabytes("lyric_cache_mb", defaults.lyricCacheMb,
                             "memory for the lyric read cache, in megabytes (0: no cache; default: "
                             "a quarter of physical memory, or under a cgroup memory limit two "
                             "fifths of what the service's own working set leaves of it)");
  f.publicUrl = static_cast<PublicUrl*>(
                    flags.Var(std::make_unique<PublicUrl>(""), "public_url",
                              "scheme and host that link previews name, e.g. https://example.org "
                              "(empty: the request's Host if -allowed_hosts names it, else none)"))
                    ->get();
  // Points at the parsed list, not at the option's text as the other string options do, so readers
  // never split the commas themselves.
  f.allowedHosts =
      &static_cast<AllowedHosts*>(
           flags.Var(std::make_unique<AllowedHosts>(""), "allowed_hosts",
                     "without -public_url, the Host values whose pages name their own origin in "
                     "link previews, separated by commas; a host without a port admits any port "
                     "(empty: none)"))
           ->hosts();
  f.pageGzip =
      ranged("page_gzip", 0, 0, 12,
             "gzip level of pages for clients that take gzip, 1 (fastest) to 12 (0: never; "
             "the service's CPU time for a page then grows from about 14 to 33 microseconds)");
  f.cardCacheMb = megabytes("card_cache_mb", defaults.cardCacheMb,
                            "memory for rendered share cards, in megabytes (0: none; "
                            "default: 64, less under a small cgroup memory limit)");
  f.cardThreads = ranged("card_threads", 1, 1, 64, "threads rendering share cards");
  f.cardQueue =
      static_cast<CardQueue*>(
          flags.Var(std::make_unique<CardQueue>(32), "card_queue",
                    "share cards that may wait for a rendering thread before 503 (1 to 65536)"))
          ->get();
  f.metrics =
      flags.String("metrics", "", "metrics and health server address, host:port (none when empty)");
  // Zero is allowed here, for a stop that waits for no request, while the client timeouts below
  // start at one second.
  f.shutdownGrace = ranged("shutdown_grace", 5, 0, kDay,
                           "seconds that requests in flight get to finish on SIGTERM or SIGINT");
  f.headerTimeout =
      ranged("http_header_timeout", 60, 1, kDay,
             "seconds an http client gets to send a request's header, from its first byte");
  f.bodyTimeout = ranged("http_body_timeout", 60, 1, kDay,
                         "seconds an http client may pause while sending a body");
  f.keepAliveTimeout = ranged("http_keepalive_timeout", 75, 1, kDay,
                              "seconds an idle http connection is kept open between requests");
  f.sendTimeout = ranged("http_send_timeout", 60, 1, kDay,
                         "seconds an http client may leave an answer unread before it is dropped");
  return f;
}

}  // namespace kelo
