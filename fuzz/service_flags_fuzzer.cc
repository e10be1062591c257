// Feeds arbitrary arguments to the service's command line, parsing only:
// the logging options and, declared as the service declares them, its own
// (addresses, ranged numbers, cache sizes, the public URL). Nothing is
// started. The input is the arguments, separated by NUL bytes. Besides not
// crashing, these must hold:
// - the same arguments parse the same way in a fresh set, to the same
//   values;
// - help is the listing alone; a refusal is a non-empty message (one line
//   unless it names an argument that holds a line feed) followed by the
//   listing;
// - what is accepted is within its range, and every value, written out as
//   its text, parses again to itself;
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
#include "server/flags/values.h"
#include "server/handlers/share_preview.h"
#include "server/logging/logging.h"

namespace {

using kelo::flags::FlagSet;
using kelo::flags::ParseResult;

void check(bool ok) {
  if (!ok) std::abort();
}

// The read cache's budget in megabytes, as the service reads it.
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

// The -public_url option, as the service reads it.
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

struct Ranged {
  const char* name;
  int64_t value, min, max;
};
constexpr int64_t kDay = 24 * 60 * 60;
constexpr Ranged kRanged[] = {
    {"http_threads", 0, 0, 1024},
    {"card_threads", 1, 1, 64},
    {"card_queue", 32, 0, 1 << 16},
    {"shutdown_grace", 5, 0, kDay},
    {"http_header_timeout", 60, 1, kDay},
    {"http_body_timeout", 60, 1, kDay},
    {"http_keepalive_timeout", 75, 1, kDay},
    {"http_send_timeout", 60, 1, kDay},
};
// The service's options on a fresh set; *values gets each of its own (the
// logging options' values are the logger's).
std::unique_ptr<FlagSet> serviceFlags(std::map<std::string, kelo::flags::Value*>* values) {
  auto flags = std::make_unique<FlagSet>("kelo");
  kelo::logging::DeclareFlags(*flags);
  auto declare = [&](const char* name, std::unique_ptr<kelo::flags::Value> value) {
    (*values)[name] = flags->Var(std::move(value), name, "usage");
  };
  declare("fcgi", std::make_unique<kelo::flags::StringValue>("tcp://127.0.0.1:10081"));
  declare("http", std::make_unique<kelo::flags::StringValue>(":10080"));
  declare("lyric_cache_mb", std::make_unique<CacheMegabytes>(512));
  declare("public_url", std::make_unique<PublicUrl>(""));
  declare("card_cache_mb", std::make_unique<CacheMegabytes>(64));
  declare("metrics", std::make_unique<kelo::flags::StringValue>(""));
  for (const Ranged& r : kRanged) {
    declare(r.name, std::make_unique<kelo::flags::RangedInt64Value>(r.value, r.min, r.max));
  }
  return flags;
}

std::map<std::string, std::string> texts(const std::map<std::string, kelo::flags::Value*>& values) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : values) out[name] = value->String();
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

  std::map<std::string, kelo::flags::Value*> values, otherValues;
  const std::unique_ptr<FlagSet> flags = serviceFlags(&values);
  const std::unique_ptr<FlagSet> other = serviceFlags(&otherValues);
  const ParseResult result = flags->Parse(args);
  const ParseResult again = other->Parse(args);
  check(result.status == again.status && result.message == again.message &&
        result.output == again.output);
  check(texts(values) == texts(otherValues));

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
    const int64_t v = std::stoll(values[r.name]->String());
    check(v >= r.min && v <= r.max);
  }
  for (const char* name : {"lyric_cache_mb", "card_cache_mb"}) {
    const int64_t v = std::stoll(values[name]->String());
    check(v >= 0 && v <= (int64_t{1} << 20));
  }

  // Each value, written out, parses again to itself.
  std::vector<std::string> written;
  for (const auto& [name, value] : values) written.push_back("-" + name + "=" + value->String());
  std::map<std::string, kelo::flags::Value*> replayed;
  const std::unique_ptr<FlagSet> third = serviceFlags(&replayed);
  check(third->Parse(written).status == ParseResult::Status::kOk);
  check(texts(replayed) == texts(values));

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
