// Feeds arbitrary arguments to the service's command line, parsing only:
// the options the service declares (DeclareServiceFlags), the logger's among
// them. Nothing is started. The input is the arguments, separated by NUL
// bytes. Besides not crashing, these must hold:
// - the same arguments parse the same way in a fresh set, to the same
//   values;
// - help is the listing alone; a refusal is a non-empty message (one line
//   unless it names an argument that holds a line feed) followed by the
//   listing;
// - what is accepted is within the range its usage text gives, and every
//   value, written out as its text, parses again to itself;
// - the note on arguments left over is empty exactly when none are, and
//   otherwise one line of printable text (what it quotes escaped).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/flags/flag_set.h"
#include "server/logging/logging.h"
#include "server/service_flags.h"

namespace {

using kelo::ServiceFlags;
using kelo::flags::FlagSet;
using kelo::flags::ParseResult;

void check(bool ok) {
  if (!ok) std::abort();
}

// The ranges the usage texts promise, checked on what is accepted.
struct Ranged {
  const int64_t* ServiceFlags::*value;
  int64_t min, max;
};
constexpr int64_t kDay = 24 * 60 * 60;
constexpr Ranged kRanged[] = {
    {&ServiceFlags::httpThreads, 0, 1024},   {&ServiceFlags::lyricCacheMb, 0, int64_t{1} << 20},
    {&ServiceFlags::pageGzip, 0, 12},        {&ServiceFlags::cardCacheMb, 0, int64_t{1} << 20},
    {&ServiceFlags::cardThreads, 1, 64},     {&ServiceFlags::cardQueue, 1, 1 << 16},
    {&ServiceFlags::shutdownGrace, 0, kDay}, {&ServiceFlags::headerTimeout, 1, kDay},
    {&ServiceFlags::bodyTimeout, 1, kDay},   {&ServiceFlags::keepAliveTimeout, 1, kDay},
    {&ServiceFlags::sendTimeout, 1, kDay},
};

// The service's options on a fresh set.
std::unique_ptr<FlagSet> serviceFlags(ServiceFlags* declared) {
  auto flags = std::make_unique<FlagSet>("kelo");
  *declared = kelo::DeclareServiceFlags(*flags, {});
  return flags;
}

// The service's own values by name; the logger's are left out, since they
// live in the logger, which every set shares.
std::map<std::string, std::string> ownValues(const FlagSet& flags) {
  static const std::map<std::string, std::string> kLoggers = [] {
    FlagSet logging("logging");
    kelo::logging::DeclareFlags(logging);
    return logging.Values();
  }();
  std::map<std::string, std::string> out = flags.Values();
  for (const auto& [name, value] : kLoggers) out.erase(name);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }

  ServiceFlags declared, otherDeclared;
  const std::unique_ptr<FlagSet> flags = serviceFlags(&declared);
  const std::unique_ptr<FlagSet> other = serviceFlags(&otherDeclared);
  const ParseResult result = flags->Parse(args);
  const ParseResult again = other->Parse(args);
  check(result.status == again.status && result.message == again.message &&
        result.output == again.output);
  const std::map<std::string, std::string> values = ownValues(*flags);
  check(values == ownValues(*other));

  bool feeds = false;
  for (const std::string& arg : args) feeds = feeds || arg.find('\n') != std::string::npos;
  switch (result.status) {
    case ParseResult::Status::kHelp:
      check(result.output == flags->Usage() && result.message.empty());
      return 0;
    case ParseResult::Status::kError:
      check(!result.message.empty() && (feeds || result.message.find('\n') == std::string::npos));
      check(result.output == result.message + "\n" + flags->Usage());
      return 0;
    case ParseResult::Status::kOk:
      break;
  }
  check(result.output.empty() && other->Args() == flags->Args());
  for (const Ranged& r : kRanged) {
    const int64_t v = *(declared.*r.value);
    check(v >= r.min && v <= r.max);
  }

  // Each value, written out, parses again to itself.
  std::vector<std::string> written;
  for (const auto& [name, value] : values) written.push_back("-" + name + "=" + value);
  ServiceFlags replayed;
  const std::unique_ptr<FlagSet> third = serviceFlags(&replayed);
  check(third->Parse(written).status == ParseResult::Status::kOk);
  check(ownValues(*third) == values);

  const std::string ignored = flags->IgnoredArguments();
  check(ignored.empty() == flags->Args().empty());
  if (!ignored.empty()) {
    check(ignored.back() == '\n');
    for (size_t i = 0; i + 1 < ignored.size(); ++i) {
      const auto c = static_cast<unsigned char>(ignored[i]);
      check(c >= 0x20 && c != 0x7f);
    }
  }
  return 0;
}
