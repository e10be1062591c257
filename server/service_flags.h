// The service's command line: the logger's options and the service's own,
// declared in one place for the service and for the tests and the fuzzer
// that parse it as the service does.
#ifndef SERVER_SERVICE_FLAGS_H_
#define SERVER_SERVICE_FLAGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "server/flags/flag_set.h"

namespace kelo {

// The defaults that follow the machine (see ops::DefaultCacheBudgets).
struct ServiceFlagDefaults {
  int64_t lyricCacheMb = 512;
  int64_t cardCacheMb = 64;
};

// Where the service's own options keep their values. Each points into the
// FlagSet they were declared on, which owns it; it holds the default until
// Parse sets it. Numbers are within the ranges their usage texts give.
struct ServiceFlags {
  const std::string* fcgi = nullptr;
  const std::string* http = nullptr;
  const std::string* metrics = nullptr;  // empty: none
  const int64_t* httpThreads = nullptr;  // 0: one per CPU the process may use
  const bool* quotaCpus = nullptr;
  const int64_t* lyricCacheMb = nullptr;
  // A scheme and host as ParsePublicUrl accepts it, without a final "/";
  // empty: none.
  const std::string* publicUrl = nullptr;
  const std::vector<std::string>* allowedHosts = nullptr;  // as ParseAllowedHosts reads them
  const int64_t* pageGzip = nullptr;                       // 0: never
  const int64_t* cardCacheMb = nullptr;
  const int64_t* cardThreads = nullptr;
  const int64_t* cardQueue = nullptr;
  // In seconds.
  const int64_t* shutdownGrace = nullptr;
  const int64_t* headerTimeout = nullptr;
  const int64_t* bodyTimeout = nullptr;
  const int64_t* keepAliveTimeout = nullptr;
  const int64_t* sendTimeout = nullptr;
};

// Declares the logger's options (logging::DeclareFlags) and the service's on
// `flags`, which must hold none of them yet.
ServiceFlags DeclareServiceFlags(flags::FlagSet& flags, const ServiceFlagDefaults& defaults);

}  // namespace kelo

#endif  // SERVER_SERVICE_FLAGS_H_
