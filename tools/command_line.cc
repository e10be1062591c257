/*
 * Turns the tool's arguments into a filled Command, or into one message about the first problem
 * met. ArgReader hands out options and their values in order, small parsers convert each value,
 * and the command word is judged only after the last argument, since options may stand on either
 * side of it. The number, size and duration parsers take the whole text or refuse it, so trailing
 * characters are not dropped silently. The only state kept between calls is constant tables, and
 * the results live in the caller's Command.
 */
#include "tools/command_line.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>

namespace kelo::tools {
namespace {

constexpr std::string_view kUsage =
    R"(Usage: kelo-archive [--db DIR] COMMAND [OPTIONS]

Fills and inspects the song archive (default: kelo.db in the working
directory). fetch and import create the archive when it is missing.

Commands:
  fetch --base URL --from N --to M [--delay D] [--refresh] [FETCH OPTIONS]
        Fetch songs N..M from URL (http or https, the directory that holds
        songlist.php), store them, then record the local maximum. Songs
        already stored in full are skipped unless --refresh is given; stored
        nothing-found pages above the recorded maximum are fetched again, as
        the site may have added songs there. D is the least time between
        two requests to the site, whatever --jobs is: 1s (default), 500ms,
        0.5s, 2m, 1h or 0; a Crawl-delay in the site's robots.txt raises it.
  import FILE...|DIR
        Store saved pages; the song number comes from the file name
        (123.html or no123.html). A directory gives its .html files.
        Then record the local maximum.
  update-max
        Scan the archive and record the local maximum song number.
  show N
        Print song N with its entries and lyric texts as JSON.
  stats
        Print the number of songs, entries and lyrics and the stored maximum.

Fetch options:
  --jobs N             fetch N numbers at once (default 1, at most 64)
  --retries N          tries again after a connection error, a time-out, or
                       a 5xx or 429 answer (to robots.txt as well), up to N
                       times (default 3), waiting longer each time and at
                       least as the site's Retry-After asks; a 429 or 503
                       answer or a Retry-After pauses every job, and one over
                       10m stops the run
  --retry-wait D       the least first wait (default 1s): D plus up to half
                       of D at random; each later wait doubles
  --connect-timeout D  give up connecting after D (default 10s,
                       0: after libcurl's own 5m)
  --stall-timeout D    give up when nothing arrives for D (default 30s,
                       0: never)
  --page-timeout D     give up on a page that takes longer than D
                       (default 5m, 0: never)
  --max-page SIZE      refuse a page larger than SIZE (default 16M; K, M or
                       G in either case, 1K to 1G)
  --contact ADDR       add a contact address to the User-Agent
  --ignore-robots      fetch even where the site's robots.txt disallows it
  --no-recheck         skip stored nothing-found pages wherever they are

Durations: a number of seconds, or one with ms, s, m or h (lower case).

Options:
  --db DIR    the archive directory (default kelo.db)
  -h, --help  show this help

Exit status: 0 success, 1 failure (for fetch and import: some pages were not
stored), 2 bad command line.
)";

// The limit for --delay, --retry-wait and the three time-outs alike, because all of them go
// through ParseDelay.
constexpr std::chrono::milliseconds kMaxDelay = std::chrono::hours(1);

// Options that only fetch takes and that give a value.
constexpr std::string_view kFetchValueOptions[] = {
    "--jobs",          "--retries",      "--retry-wait", "--connect-timeout",
    "--stall-timeout", "--page-timeout", "--max-page",   "--contact"};

// Why `base` cannot be the site's address; empty when it can. libcurl's own
// parser judges it, so that what passes here is what the transfers accept.
std::string baseProblem(const std::string& base) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (url == nullptr) return "cannot check --base";
  // With no flags set libcurl does not guess a missing scheme. A port above 65535 already fails
  // here, and libcurl's own wording then ends up in the message.
  if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); code != CURLUE_OK) {
    return curl_url_strerror(code);
  }
  // A part the address does not have makes curl_url_get return an error, which becomes an empty
  // string here. libcurl allocates the text, so it is copied and then released with curl_free,
  // which accepts null.
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(url.get(), which, &text, 0) == CURLUE_OK && text != nullptr) value = text;
    curl_free(text);
    return value;
  };
  if (part(CURLUPART_HOST).empty()) return "no host";
  // libcurl's parser accepts 0 as a port, so it needs a test of its own.
  if (std::string port = part(CURLUPART_PORT); port == "0") return "port 0";
  if (!part(CURLUPART_QUERY).empty() || !part(CURLUPART_FRAGMENT).empty()) {
    return "a query or fragment, where the page's name must follow";
  }
  if (!part(CURLUPART_USER).empty()) return "a user name, which would be sent with every request";
  return {};
}

// from_chars skips no spaces and takes no plus sign. For "1x" it stops at the x, so the end test
// refuses it; a number too large for int64_t comes back as an error code, and empty text does too.
std::optional<int64_t> parseSongNumber(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return std::nullopt;
  return n;
}

// Walks the arguments, splitting "--name=value" and handing out values.
class ArgReader {
 public:
  explicit ArgReader(const std::vector<std::string>& args) : args_(args) {}

  bool Done() const { return pos_ >= args_.size(); }

  // The next argument; for "--name=value" only "--name", keeping the value
  // for the following Value call.
  std::string Next() {
    // Call this only while Done() is false; the index is not checked here.
    const std::string& arg = args_[pos_++];
    // Drops a value that nobody took, so that it cannot be handed to a later option.
    pending_.reset();
    if (arg.starts_with("--")) {
      // Only the first equals sign splits, so --db=a=b gives the value "a=b".
      if (auto eq = arg.find('='); eq != std::string::npos) {
        pending_ = arg.substr(eq + 1);
        return arg.substr(0, eq);
      }
    }
    return arg;
  }

  // The value of the option just read; false when there is none.
  bool Value(std::string* value) {
    // An inline value counts even when it is empty: "--db=" yields "" and does not swallow the
    // next argument.
    if (pending_) {
      *value = *pending_;
      pending_.reset();
      return true;
    }
    // The next argument is taken whatever it looks like, so "--retries -1" delivers "-1" and
    // leaves the refusal to the option's own range check.
    if (Done()) return false;
    *value = args_[pos_++];
    return true;
  }

  // True when "--name=value" gave a value that no Value call took.
  bool HasUnusedValue() const { return pending_.has_value(); }

 private:
  // A reference, so the caller's vector must outlive the reader.
  const std::vector<std::string>& args_;
  size_t pos_ = 0;
  // Set by Next and emptied by Value; holding "" is different from holding nothing.
  std::optional<std::string> pending_;
};

// Takes the value of one of kFetchValueOptions; returns a message when it is
// not usable.
std::string fetchOption(const std::string& arg, const std::string& value, Command* cmd) {
  if (arg == "--contact") {
    // It goes into a request header: one line of printable text.
    for (char c : value) {
      // The cast matters where char is signed: the bytes of UTF-8 text from 0x80 up would be
      // negative there and be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return "--contact needs one line of text";
      }
    }
    cmd->contact = value;
    return {};
  }
  if (arg == "--jobs" || arg == "--retries") {
    // Zero retries is a valid wish, zero jobs would fetch nothing, hence the different lower
    // limits.
    const int low = arg == "--jobs" ? 1 : 0, high = arg == "--jobs" ? 64 : 20;
    int n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // from_chars reads "-1" as a proper int, so it is the range test that refuses it.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < low ||
        n > high) {
      return arg + " needs a whole number from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not \"" + value + "\"";
    }
    (arg == "--jobs" ? cmd->jobs : cmd->retries) = n;
    return {};
  }
  if (arg == "--max-page") {
    if (!ParseSize(value, &cmd->maxPage)) {
      return "--max-page needs a size such as 16M or 512k (1K to 1G, any case), not \"" + value +
             "\"";
    }
    return {};
  }
  // The last branch takes whatever name is left. A name added to kFetchValueOptions without a
  // branch of its own would therefore be parsed as a duration and stored in pageTimeout.
  std::chrono::milliseconds* target = arg == "--retry-wait"        ? &cmd->retryWait
                                      : arg == "--connect-timeout" ? &cmd->connectTimeout
                                      : arg == "--stall-timeout"   ? &cmd->stallTimeout
                                                                   : &cmd->pageTimeout;
  if (!ParseDelay(value, target)) {
    return arg + " needs a duration such as 1s, 500ms or 0 (at most 1h), not \"" + value + "\"";
  }
  return {};
}

}  // namespace

std::string_view Usage() { return kUsage; }

// Strips an optional "ib", then one unit letter, and reads the rest as a whole number. "16MiB"
// becomes "16M", then "16" with scale 1 << 20, which gives 16777216.
bool ParseSize(std::string_view text, int64_t* bytes) {
  int64_t scale = 1;
  // Only the text is folded to lower case, so the suffix passed in must be lower case already.
  auto endsWithAnyCase = [&](std::string_view suffix) {
    // Without this test the subtraction below would wrap around for short text and substr would
    // throw.
    if (text.size() < suffix.size()) return false;
    std::string_view tail = text.substr(text.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
  };
  if (endsWithAnyCase("ib")) text.remove_suffix(2);
  if (endsWithAnyCase("k")) {
    scale = 1 << 10;
  } else if (endsWithAnyCase("m")) {
    scale = 1 << 20;
  } else if (endsWithAnyCase("g")) {
    scale = 1 << 30;
  }
  // Every unit has a scale above 1, so a scale of 1 means there is no letter to remove.
  if (scale != 1) text.remove_suffix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "M" leaves no digits, and "1.5M" stops at the dot; both are refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
  // Dividing the limit instead of multiplying the value rules out overflow. For "2G" the quotient
  // is 1, so 2 is refused; for "1024M" it is 1024, which just passes.
  if (value < 1 || value > (int64_t{1} << 30) / scale) return false;
  value *= scale;
  // The lower limit applies to bytes, so it has to wait for the scaling: "1K" passes while a bare
  // "1023" does not.
  if (value < 1024) return false;
  *bytes = value;
  return true;
}

bool ParseDelay(std::string_view text, std::chrono::milliseconds* delay) {
  double scale = 1000;  // a bare number is seconds
  // "ms" must be tried before "s", which "250ms" ends with as well; otherwise "250m" would be left
  // over and fail to parse.
  if (text.ends_with("ms")) {
    scale = 1;
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
  } else if (text.ends_with("m")) {
    scale = 60000;
    text.remove_suffix(1);
  } else if (text.ends_with("h")) {
    scale = 3600000;
    text.remove_suffix(1);
  }
  // The floating-point from_chars would accept "-1", "nan" and "inf"; asking for a leading digit
  // keeps them out. It also refuses ".5s", which has to be written "0.5s".
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])))) return false;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "1e400" starts with a digit but is out of range for a double, so it is refused here.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  // Rounds to the nearest millisecond, so a delay of "0.0004" seconds becomes 0.
  double ms = std::round(value * scale);
  // The limit is tested while the value is still a double, since converting one too large for
  // int64_t is undefined. The negated comparison would refuse a NaN too.
  if (!(ms >= 0) || ms > static_cast<double>(kMaxDelay.count())) return false;
  *delay = std::chrono::milliseconds(static_cast<int64_t>(ms));
  return true;
}

// Faults in single options are returned from inside the loop, before the command is looked at:
// "frobnicate --jobs 0" complains about --jobs, not about the unknown command.
std::string ParseCommandLine(const std::vector<std::string>& args, Command* cmd) {
  *cmd = Command{};
  // Runs over the raw arguments before any parsing, so help wins over every error, and also where
  // the word stands as an option's value or a file name.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h" || arg == "help") {
      cmd->verb = Verb::kHelp;
      return {};
    }
  }

  ArgReader reader(args);
  std::string verbName;
  std::vector<std::string> positional;
  // "--delay 1s" stores the value the field has by default, so only a flag can tell that the
  // option was given.
  bool haveFrom = false, haveTo = false, haveDelay = false;
  std::string newFetchOption;  // the first fetch-only option beyond the first five
  bool optionsEnded = false;
  while (!reader.Done()) {
    std::string arg = reader.Next();
    // A lone "-" counts as an argument, not an option. "show -3" is read as an option and ends as
    // an unknown one unless "--" comes first.
    if (optionsEnded || !arg.starts_with("-") || arg == "-") {
      if (verbName.empty()) {
        verbName = arg;
      } else {
        positional.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--refresh" || arg == "--ignore-robots" || arg == "--no-recheck") {
      // Value is not called for these switches, so without this test "--refresh=no" would turn
      // refreshing on.
      if (reader.HasUnusedValue()) return arg + " takes no value";
      // The assignment in the other branch clears recheck for --no-recheck and sets ignoreRobots
      // for --ignore-robots.
      if (arg == "--refresh") {
        cmd->refresh = true;
      } else {
        (arg == "--no-recheck" ? cmd->recheck : cmd->ignoreRobots) = arg != "--no-recheck";
        if (newFetchOption.empty()) newFetchOption = arg;
      }
      continue;
    }
    std::string value;
    const bool newFetch = std::find(std::begin(kFetchValueOptions), std::end(kFetchValueOptions),
                                    arg) != std::end(kFetchValueOptions);
    // The name is checked before a value is asked for, so a misspelled option at the end is
    // reported as unknown rather than as lacking a value.
    if (arg != "--db" && arg != "--base" && arg != "--from" && arg != "--to" && arg != "--delay" &&
        !newFetch) {
      return "unknown option " + arg;
    }
    if (!reader.Value(&value)) return arg + " needs a value";
    if (newFetch) {
      if (newFetchOption.empty()) newFetchOption = arg;
      if (std::string error = fetchOption(arg, value, cmd); !error.empty()) return error;
    } else if (arg == "--db") {
      if (value.empty()) return "--db needs a directory";
      cmd->db = value;
    } else if (arg == "--base") {
      cmd->base = value;
    } else if (arg == "--from" || arg == "--to") {
      std::optional<int64_t> n = parseSongNumber(value);
      if (!n) return arg + " needs a song number (1 or more), not \"" + value + "\"";
      (arg == "--from" ? cmd->from : cmd->to) = *n;
      (arg == "--from" ? haveFrom : haveTo) = true;
    } else {
      // Only --delay can get here, because the test above has turned away every name without a
      // branch.
      if (!ParseDelay(value, &cmd->delay)) {
        return "--delay needs a duration such as 1s, 500ms or 0 (at most 1h), not \"" + value +
               "\"";
      }
      haveDelay = true;
    }
  }

  const bool fetchOptions = !cmd->base.empty() || haveFrom || haveTo || haveDelay || cmd->refresh;
  if (verbName.empty()) return "missing command (fetch, import, update-max, show or stats)";
  if (verbName == "fetch") {
    cmd->verb = Verb::kFetch;
    if (!positional.empty()) return "fetch takes no argument \"" + positional[0] + "\"";
    if (cmd->base.empty()) return "fetch needs --base URL";
    if (!cmd->base.starts_with("http://") && !cmd->base.starts_with("https://")) {
      return "--base must be an http:// or https:// address";
    }
    if (std::string problem = baseProblem(cmd->base); !problem.empty()) {
      return "--base \"" + cmd->base + "\" is not an address to fetch from: " + problem;
    }
    if (!cmd->base.ends_with("/")) cmd->base += '/';
    if (!haveFrom || !haveTo) return "fetch needs --from N and --to M";
    // Equal ends are allowed and mean a single song.
    if (cmd->from > cmd->to) return "--from must not be above --to";
    return {};
  }
  // From here on the command is not fetch. Refusing its options, rather than ignoring them, stops
  // "import a.html --from 3" from storing more than the user meant.
  if (fetchOptions) return "--base, --from, --to, --delay and --refresh belong to fetch";
  if (!newFetchOption.empty()) return newFetchOption + " belongs to fetch";
  if (verbName == "import") {
    cmd->verb = Verb::kImport;
    if (positional.empty()) return "import needs files or a directory";
    cmd->paths = positional;
    return {};
  }
  if (verbName == "update-max" || verbName == "stats") {
    cmd->verb = verbName == "stats" ? Verb::kStats : Verb::kUpdateMax;
    if (!positional.empty()) return verbName + " takes no argument \"" + positional[0] + "\"";
    return {};
  }
  if (verbName == "show") {
    cmd->verb = Verb::kShow;
    if (positional.size() != 1) return "show needs one song number";
    std::optional<int64_t> n = parseSongNumber(positional[0]);
    if (!n) return "show needs a song number (1 or more), not \"" + positional[0] + "\"";
    cmd->number = *n;
    return {};
  }
  // cmd->verb still has its default kHelp here, so a caller must look at the returned message
  // before the verb.
  return "unknown command \"" + verbName + "\"";
}

}  // namespace kelo::tools
