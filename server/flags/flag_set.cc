/*
 * Declaring an option stores its value object in a map by name and hands the caller a pointer into
 * it. Parsing splits each argument into name and value, finds the object in the map and lets it
 * convert the text, so callers see the result through the pointers they already hold. A failure
 * carries its message together with the usage listing, which is built from that same map. Options
 * therefore have to be declared before parsing.
 */
#include "server/flags/flag_set.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include "server/flags/values.h"

namespace kelo::flags {
namespace {

// Double-quoted with backslash escapes, so that a value with spaces, quotes
// or control bytes reads unambiguously in a message.
std::string quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because with a signed char the bytes from 0x80 up would be negative and count as
  // below 0x20; this way UTF-8 text passes through unescaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::declare(const std::string& name, std::unique_ptr<Value> value,
                      const std::string& usage) {
  // Checked before the emplace, which would keep the old option and destroy the new value, leaving
  // the caller's pointer dangling.
  if (options_.count(name) != 0) {
    std::fprintf(stderr, "flag redefined: %s\n", name.c_str());
    std::abort();
  }
  // Kept as text, since Parse overwrites the value while the listing must go on showing the
  // default.
  std::string default_text = value->String();
  options_.emplace(name, Option{std::move(value), usage, std::move(default_text)});
}

bool* FlagSet::Bool(const std::string& name, bool default_value, const std::string& usage) {
  auto value = std::make_unique<BoolValue>(default_value);
  // Taken before the move below; handing over the unique_ptr does not move the object it owns, so
  // the pointer stays good.
  bool* result = value->get();
  declare(name, std::move(value), usage);
  return result;
}

int64_t* FlagSet::Int64(const std::string& name, int64_t default_value, const std::string& usage) {
  auto value = std::make_unique<Int64Value>(default_value);
  int64_t* result = value->get();
  declare(name, std::move(value), usage);
  return result;
}

std::string* FlagSet::String(const std::string& name, const std::string& default_value,
                             const std::string& usage) {
  auto value = std::make_unique<StringValue>(default_value);
  std::string* result = value->get();
  declare(name, std::move(value), usage);
  return result;
}

Value* FlagSet::Var(std::unique_ptr<Value> value, const std::string& name,
                    const std::string& usage) {
  Value* result = value.get();
  declare(name, std::move(value), usage);
  return result;
}

std::map<std::string, std::string> FlagSet::Values() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, option] : options_) out.emplace(name, option.value->String());
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, option] : options_) {
    std::string entry = "  -" + name;
    std::string type = option.value->TypeName();
    if (!type.empty()) entry += " " + type;
    // A one-letter boolean fits its usage on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // A line break in the usage text is followed by the same indent, so that later lines align
    // under the first.
    for (char c : option.usage) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    if (!option.value->IsZero(option.default_text)) {
      entry += " (default ";
      entry += option.value->QuoteDefault() ? quote(option.default_text) : option.default_text;
      entry += ")";
    }
    out += entry + "\n";
  }
  return out;
}

ParseResult FlagSet::fail(std::string message) const {
  ParseResult result;
  result.status = ParseResult::Status::kError;
  // Built before the message is moved away on the next line.
  result.output = message + "\n" + Usage();
  result.message = std::move(message);
  return result;
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  endedByDashes_ = false;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The size test comes first, so arg[1] below exists; an empty argument also ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        // Steps over the "--" itself: "-v -- x" leaves just "x", whereas a non-option that ends
        // parsing is kept as the first leftover.
        ++i;
        endedByDashes_ = true;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-name=a=b" gives the value "a=b", and "-name=" gives an empty
    // value that still counts as present.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Reached when the name is not declared, so a program may declare its own "h" or "help".
      if (name == "h" || name == "help") {
        ParseResult result;
        result.status = ParseResult::Status::kHelp;
        result.output = Usage();
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Value& target = *it->second.value;
    if (target.IsBool()) {
      // The next argument is not consumed: "-v false" sets v to true, and "false" then ends the
      // options.
      if (!has_value) value = "true";
      if (base::Error err = target.Set(value)) {
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": " + err.Text());
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken whatever it looks like: "-name -x" sets name to "-x". The increment keeps the loop
      // from reading it again as an option.
      value = args[++i];
    }
    if (base::Error err = target.Set(value)) {
      return fail("invalid value " + quote(value) + " for flag -" + name + ": " + err.Text());
    }
  }
  // When every argument was consumed, i equals the size and the range is empty. Help and errors
  // return earlier, leaving the previous leftovers in place.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::IgnoredArguments() const {
  if (args_.empty()) return {};
  std::string line = endedByDashes_ ? "ignored arguments (options end at \"--\"):"
                                    : "ignored arguments (options end at the first non-option):";
  for (const std::string& arg : args_) {
    bool plain = !arg.empty();
    for (unsigned char c : arg) plain = plain && c > 0x20 && c != 0x7f && c != '"';
    line += ' ';
    line += plain ? arg : quote(arg);
  }
  return line + "\n";
}

void FlagSet::ParseOrExit(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseResult result = Parse(args);
  // Leftover arguments also count as kOk, so the caller has to ask for them afterwards.
  if (result.status == ParseResult::Status::kOk) return;
  std::fwrite(result.output.data(), 1, result.output.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

}  // namespace kelo::flags
