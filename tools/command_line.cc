#include "tools/command_line.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

namespace kelo::tools {
namespace {

constexpr std::string_view kUsage =
    R"(Usage: kelo-archive [--db DIR] COMMAND [OPTIONS]

Fills and inspects the song archive (default: kelo.db in the working
directory). fetch and import create the archive when it is missing.

Commands:
  fetch --base URL --from N --to M [--delay D] [--refresh]
        Fetch songs N..M from URL (http or https, the directory that holds
        songlist.php), store them, then record the local maximum. Songs
        already stored in full are skipped unless --refresh is given. D is
        the pause between requests: 1s (default), 500ms, 0.5s, 2m or 0.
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

Options:
  --db DIR    the archive directory (default kelo.db)
  -h, --help  show this help

Exit status: 0 success, 1 failure (for fetch and import: some pages were not
stored), 2 bad command line.
)";

constexpr std::chrono::milliseconds kMaxDelay = std::chrono::hours(1);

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
    const std::string& arg = args_[pos_++];
    pending_.reset();
    if (arg.starts_with("--")) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        pending_ = arg.substr(eq + 1);
        return arg.substr(0, eq);
      }
    }
    return arg;
  }

  // The value of the option just read; false when there is none.
  bool Value(std::string* value) {
    if (pending_) {
      *value = *pending_;
      pending_.reset();
      return true;
    }
    if (Done()) return false;
    *value = args_[pos_++];
    return true;
  }

  // True when "--name=value" gave a value that no Value call took.
  bool HasUnusedValue() const { return pending_.has_value(); }

 private:
  const std::vector<std::string>& args_;
  size_t pos_ = 0;
  std::optional<std::string> pending_;
};

}  // namespace

std::string_view Usage() { return kUsage; }

bool ParseDelay(std::string_view text, std::chrono::milliseconds* delay) {
  double scale = 1000;  // a bare number is seconds
  if (text.ends_with("ms")) {
    scale = 1;
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
  } else if (text.ends_with("m")) {
    scale = 60000;
    text.remove_suffix(1);
  }
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])))) return false;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  double ms = std::round(value * scale);
  if (!(ms >= 0) || ms > static_cast<double>(kMaxDelay.count())) return false;
  *delay = std::chrono::milliseconds(static_cast<int64_t>(ms));
  return true;
}

std::string ParseCommandLine(const std::vector<std::string>& args, Command* cmd) {
  *cmd = Command{};
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h" || arg == "help") {
      cmd->verb = Verb::kHelp;
      return {};
    }
  }

  ArgReader reader(args);
  std::string verbName;
  std::vector<std::string> positional;
  bool haveFrom = false, haveTo = false, haveDelay = false;
  bool optionsEnded = false;
  while (!reader.Done()) {
    std::string arg = reader.Next();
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
    if (arg == "--refresh") {
      if (reader.HasUnusedValue()) return "--refresh takes no value";
      cmd->refresh = true;
      continue;
    }
    std::string value;
    if (arg != "--db" && arg != "--base" && arg != "--from" && arg != "--to" && arg != "--delay") {
      return "unknown option " + arg;
    }
    if (!reader.Value(&value)) return arg + " needs a value";
    if (arg == "--db") {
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
    if (!cmd->base.ends_with("/")) cmd->base += '/';
    if (!haveFrom || !haveTo) return "fetch needs --from N and --to M";
    if (cmd->from > cmd->to) return "--from must not be above --to";
    return {};
  }
  if (fetchOptions) return "--base, --from, --to, --delay and --refresh belong to fetch";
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
  return "unknown command \"" + verbName + "\"";
}

}  // namespace kelo::tools
