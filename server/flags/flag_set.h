// The command line of the service: options declared by name with a default
// and a usage text, then parsed from argv.
//
// Syntax: "-name=value", "-name value", one or two leading dashes; a boolean
// option standing alone means true and takes a value only as "-name=value".
// Parsing stops at the first argument that is not an option (one not starting
// with "-", or "-" alone) or right after "--"; what is left stays in Args().
#ifndef SERVER_FLAGS_FLAG_SET_H_
#define SERVER_FLAGS_FLAG_SET_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelo::flags {

// The value behind one option. Implement it for kinds beyond bool, int64 and
// string (a severity, a list of patterns...).
class Value {
 public:
  virtual ~Value() = default;

  // Parses `text` into the value. Returns no error on success; otherwise an
  // error (of kind kInvalidArgument) whose text is the reason the value was
  // refused (e.g. "parse error"), which the caller puts into the message
  // naming the value and the option.
  virtual base::Error Set(std::string_view text) = 0;

  // The current value as text; the default's text is taken at declaration.
  virtual std::string String() const = 0;

  // A boolean option may stand alone on the command line.
  virtual bool IsBool() const { return false; }

  // The word after "-name" in the usage listing ("" for none).
  virtual std::string TypeName() const { return "value"; }

  // Whether `default_text` is this kind's zero, which the listing leaves out.
  virtual bool IsZero(const std::string& default_text) const { return default_text.empty(); }

  // Whether the listing shows the default in double quotes.
  virtual bool QuoteDefault() const { return false; }
};

// What Parse found.
struct ParseResult {
  enum class Status {
    kOk,     // every option parsed; leftover arguments are in Args()
    kHelp,   // -h or -help (not declared): print `output`, exit status 2
    kError,  // print `output`, exit status 2
  };
  Status status = Status::kOk;
  // The one-line message of an error, e.g. "flag provided but not defined: -x";
  // empty for kOk and kHelp.
  std::string message;
  // What goes on standard error: the message line (for kError), then
  // "Usage of <program>:" and the listing. Empty for kOk.
  std::string output;
};

// A set of declared options. Not thread-safe: declare and parse on one thread
// during start-up; the values are only read afterwards.
class FlagSet {
 public:
  // `program` is the program path shown in "Usage of <program>:".
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declare an option. The returned pointer stays owned by the set and valid
  // as long as it lives; it holds the default until Parse sets it. Declaring
  // a name twice is a programming error and aborts the process.
  bool* Bool(const std::string& name, bool default_value, const std::string& usage);
  int64_t* Int64(const std::string& name, int64_t default_value, const std::string& usage);
  std::string* String(const std::string& name, const std::string& default_value,
                      const std::string& usage);
  // Takes ownership of `value`; its current String() is the default. Returns
  // the value (still owned by the set).
  Value* Var(std::unique_ptr<Value> value, const std::string& name, const std::string& usage);

  // Parses `args` (argv without the program path). Stops at the first error;
  // options set before it keep their new values.
  ParseResult Parse(const std::vector<std::string>& args);

  // Parse(argv[1..argc-1]); on help or error writes the output to standard
  // error and exits with status 2.
  void ParseOrExit(int argc, const char* const* argv);

  // After a successful Parse, one line naming the arguments left over, for a
  // program that takes none to write to standard error: a stray word silently
  // dropping every option after it would leave it running on defaults nobody
  // asked for. E.g.
  // "ignored arguments (options end at the first non-option): false -v=1\n";
  // arguments that are empty or hold spaces, quotes or control bytes are
  // quoted.
  // Empty when nothing is left over.
  std::string IgnoredArguments() const;

  // "Usage of <program>:\n" followed by one entry per option in alphabetical
  // order with its usage text and (unless zero) its default.
  std::string Usage() const;

  // Every option's current value as its text (Value::String), by name.
  std::map<std::string, std::string> Values() const;

  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }

  const std::string& program() const { return program_; }

 private:
  struct Option {
    std::unique_ptr<Value> value;
    std::string usage;
    std::string default_text;
  };

  void declare(const std::string& name, std::unique_ptr<Value> value, const std::string& usage);
  ParseResult fail(std::string message) const;

  std::string program_;
  std::map<std::string, Option> options_;  // ordered: the listing is alphabetical
  std::vector<std::string> args_;
  bool endedByDashes_ = false;  // parsing stopped at "--", not at a non-option
};

}  // namespace kelo::flags

#endif  // SERVER_FLAGS_FLAG_SET_H_
