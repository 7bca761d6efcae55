/*
 * Turns an argument list and an environment into a filled options record, or into an exit status
 * with text to print. A reader walks the arguments first, decoding flag values as it meets them,
 * since the flags it accepts depend on the command named so far. Its results are then merged,
 * option by option, with defaults and environment values that go through the same decoder, and
 * required flags are checked. An option's index in the layout ties its flag value to the note of
 * whether it was supplied. The caller's record is replaced only in the last step.
 */
#include "cli/parser.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <variant>

#include "cli/help.h"
#include "cli/suggest.h"
#include "common/error.h"
#include "common/quote.h"

extern char** environ;

namespace ciconfig::cli {
namespace {

// In the order of ValueType.
using Value = std::variant<std::string, int64_t, bool>;

// A decimal integer with an optional sign, nothing around it.
std::optional<int64_t> ParseInt64(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus, so the plus is removed here. The check
  // after it keeps "+-5" from being read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // A pointer short of the end rejects trailing text such as "12x"; the error code rejects text
  // without digits and numbers outside the 64-bit range.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// "expected one of "text", "json"".
std::string OneOf(const std::vector<std::string_view>& choices) {
  std::string text = "expected one of ";
  for (size_t i = 0; i < choices.size(); ++i) text += (i > 0 ? ", " : "") + Quote(choices[i]);
  return text;
}

// Flags, defaults and environment values are all decoded here, so they accept the same spellings.
// Messages name the long flag even when the text came from elsewhere; the caller adds the source.
Result<Value> Decode(const OptionSpec& option, std::string_view text) {
  switch (option.type()) {
    case ValueType::kText:
      if (!option.choices.empty() &&
          std::find(option.choices.begin(), option.choices.end(), text) == option.choices.end()) {
        return Error(option.LongFlag() + ": " + OneOf(option.choices) + " but got " + Quote(text));
      }
      return Value(std::string(text));
    case ValueType::kInt64:
      if (std::optional<int64_t> number = ParseInt64(text)) return Value(*number);
      return Error(option.LongFlag() + ": expected a valid 64 bit int but got " + Quote(text));
    case ValueType::kBool:
      if (text == "true" || text == "1") return Value(true);
      if (text == "false" || text == "0") return Value(false);
      return Error(option.LongFlag() + ": expected true or false but got " + Quote(text));
  }
  return Error(option.LongFlag() + ": unknown value type");
}

// The value must hold the alternative that matches the option's target; otherwise std::get throws
// std::bad_variant_access.
void Store(const OptionSpec& option, const Value& value, Options& record) {
  if (const auto* text_field = std::get_if<TextField>(&option.target)) {
    *(*text_field)(record) = std::get<std::string>(value);
  } else if (const auto* int_field = std::get_if<Int64Field>(&option.target)) {
    *(*int_field)(record) = std::get<int64_t>(value);
  } else {
    *std::get<BoolField>(option.target)(record) = std::get<bool>(value);
  }
}

// The value an option starts from, and returns to when an environment value of a command not in
// use fails to decode.
Value ZeroOf(const OptionSpec& option) {
  switch (option.type()) {
    case ValueType::kInt64:
      return Value(int64_t{0});
    case ValueType::kBool:
      return Value(false);
    case ValueType::kText:
      break;
  }
  return Value(std::string());
}

// Reads the argument list: flags in scope, the command name, its positional arguments,
// nothing surplus.
class ArgumentReader {
 public:
  // The reader keeps a reference to the layout and later a pointer to one of its commands, so the
  // layout must outlive it. Flag values have one slot per option, at the same index.
  explicit ArgumentReader(const Layout& layout)
      : layout_(layout), flag_values_(layout.options.size()) {}

  // Starts at 1 to pass over the program path, which also makes an empty list harmless. The index
  // goes to the flag readers by reference, so that a value they consume is not read again as an
  // argument. The first error ends the walk.
  Error Read(const std::vector<std::string>& args) {
    bool flags_ended = false;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      Error error;
      if (!flags_ended && arg == "--") {
        flags_ended = true;
      } else if (!flags_ended && arg.starts_with("--")) {
        error = ReadLongFlag(args, i);
      } else if (!flags_ended && arg.size() > 1 && arg[0] == '-') {
        // The length test sends "-" and the empty string to the positional branch. A word such as
        // "-5" counts as a short flag unless a preceding flag takes it as its value or "--" came
        // before.
        error = ReadShortFlag(args, i);
      } else {
        error = ReadPositional(arg);
      }
      if (error) return error;
    }
    return Error();
  }

  const CommandSpec* command() const { return command_; }
  bool help_requested() const { return help_requested_; }
  // Empty when the flag was not given, which lets the environment or default value stand.
  const std::optional<Value>& flag_value(size_t option_index) const {
    return flag_values_[option_index];
  }
  // The positional arguments given after the command, in order.
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  // A command's own flags are known only once its name has been read, so they must follow it;
  // top-level flags may stand on either side.
  bool InScope(const OptionSpec& option) const {
    return option.top_level() || (command_ != nullptr && option.command == command_->field);
  }

  // Every flag in scope, long and short, for suggestions.
  std::vector<std::string> FlagsInScope() const {
    std::vector<std::string> flags = {layout_.help_flag.LongFlag(), layout_.help_flag.ShortFlag()};
    for (const OptionSpec& option : layout_.options) {
      if (!InScope(option)) continue;
      flags.push_back(option.LongFlag());
      if (option.short_flag != '\0') flags.push_back(option.ShortFlag());
    }
    return flags;
  }

  Error UnknownFlag(std::string_view flag) const {
    return Error(WithSuggestion("unknown flag " + std::string(flag), flag, FlagsInScope()));
  }

  Error ReadLongFlag(const std::vector<std::string>& args, size_t& i) {
    const std::string& arg = args[i];
    const size_t equals = arg.find('=');
    // Splits at the first "=", so "--name=a=b" has the value "a=b". Without "=", substr with npos
    // takes the whole argument.
    const std::string flag = arg.substr(0, equals);
    // Optional, so that "--name=" (an empty value) stays distinct from "--name" (no value yet).
    std::optional<std::string> inline_value;
    if (equals != std::string::npos) inline_value = arg.substr(equals + 1);

    if (flag == layout_.help_flag.LongFlag()) {
      if (inline_value) return Error(flag + ": does not take a value");
      help_requested_ = true;
      return Error();
    }
    for (size_t k = 0; k < layout_.options.size(); ++k) {
      const OptionSpec& option = layout_.options[k];
      if (!InScope(option) || option.LongFlag() != flag) continue;
      if (inline_value) return SetFlag(k, *inline_value);
      // A flag that takes no value leaves the next argument alone: "--flag false" sets it to true
      // and reads "false" as positional. Turning it off needs "--flag=false".
      if (!option.takes_value()) return SetFlag(k, "true");
      return SetFlagFromNext(k, args, i);
    }
    return UnknownFlag(flag);
  }

  Error ReadShortFlag(const std::vector<std::string>& args, size_t& i) {
    const std::string& arg = args[i];
    // Short flags cannot be bundled: "-ab" is reported whole as unknown.
    if (arg.size() != 2) return UnknownFlag(arg);
    if (arg[1] == layout_.help_flag.short_flag) {
      help_requested_ = true;
      return Error();
    }
    for (size_t k = 0; k < layout_.options.size(); ++k) {
      const OptionSpec& option = layout_.options[k];
      if (!InScope(option) || option.short_flag != arg[1]) continue;
      if (!option.takes_value()) return SetFlag(k, "true");
      return SetFlagFromNext(k, args, i);
    }
    return UnknownFlag(arg);
  }

  Error SetFlagFromNext(size_t option_index, const std::vector<std::string>& args, size_t& i) {
    if (i + 1 >= args.size()) {
      return Error(layout_.options[option_index].LongFlag() + ": expected a value");
    }
    // Advances the caller's index, so the loop in Read continues after the value.
    return SetFlag(option_index, args[++i]);
  }

  // Decodes at once and overwrites an earlier value. A bad occurrence therefore fails even if a
  // later one would have replaced it.
  Error SetFlag(size_t option_index, std::string_view text) {
    Result<Value> value = Decode(layout_.options[option_index], text);
    if (!value.ok()) return value.error();
    flag_values_[option_index] = std::move(value).value();
    return Error();
  }

  // The first positional word must name a command; later ones are collected up to the number of
  // arguments that command declares.
  Error ReadPositional(const std::string& arg) {
    if (command_ != nullptr) {
      if (arguments_.size() >= layout_.ArgumentsOf(command_->field).size()) {
        return Error("unexpected argument " + arg);
      }
      arguments_.push_back(arg);
      return Error();
    }
    std::vector<std::string> names;
    for (const CommandSpec& command : layout_.commands) {
      if (command.Name() == arg) {
        command_ = &command;
        return Error();
      }
      names.push_back(command.Name());
    }
    return Error(WithSuggestion("unexpected argument " + arg, arg, names));
  }

  const Layout& layout_;
  const CommandSpec* command_ = nullptr;
  bool help_requested_ = false;
  std::vector<std::optional<Value>> flag_values_;
  std::vector<std::string> arguments_;
};

// "missing flags: ..." for the options of `scope` (a command's field, or empty for the top
// level) that `command` (nullptr: none named yet) requires and nothing supplied.
Error CheckRequired(const Layout& layout, const CommandSpec* command, std::string_view scope,
                    const std::vector<bool>& supplied) {
  std::vector<std::string> missing;
  for (size_t k = 0; k < layout.options.size(); ++k) {
    const OptionSpec& option = layout.options[k];
    // An option counts as supplied through a flag or the environment only; having a default does
    // not satisfy the requirement.
    if (option.command == scope && Layout::Requires(command, option) && !supplied[k]) {
      missing.push_back(option.FlagWithPlaceholder());
    }
  }
  if (missing.empty()) return Error();
  // Sorted so that the message lists flags alphabetically, whatever their order in the layout.
  std::sort(missing.begin(), missing.end());
  std::string message = "missing flags: ";
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) message += ", ";
    message += missing[i];
  }
  return Error(message);
}

ParseOutcome Finish(int status, std::string out, std::string err) {
  return ParseOutcome{.finished = true,
                      .status = status,
                      .out = std::move(out),
                      .err = std::move(err),
                      .command = ""};
}

}  // namespace

Environment ProcessEnvironment() {
  Environment env;
  // The environment block is an array of "NAME=value" strings ended by a null pointer. Only the
  // first "=" separates, so values may contain more; entries without one are skipped.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // The first definition wins, as with getenv.
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

std::string ProgramName(std::string_view argv0, std::string_view fallback) {
  const size_t slash = argv0.rfind('/');
  // "/usr/bin/tool" becomes "tool". A path ending in a slash leaves nothing, so the fallback is
  // used.
  if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  return std::string(argv0.empty() ? fallback : argv0);
}

std::string ErrorLine(std::string_view program, std::string_view message) {
  const std::string prefix = std::string(program) + ": error: ";
  // The indent matches the prefix as displayed: UTF-8 continuation bytes take no column.
  const size_t width = std::count_if(prefix.begin(), prefix.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  });
  std::string line = prefix;
  for (char c : message) {
    line += c;
    if (c == '\n') line.append(width, ' ');
  }
  line += '\n';
  return line;
}

ParseOutcome Parse(const Layout& layout, const std::vector<std::string>& argv,
                   const Environment& env, Options& record) {
  const std::string program = ProgramName(argv.empty() ? "" : argv[0], layout.program);
  const auto usage_error = [&](const Error& error) {
    return Finish(kUsageErrorStatus, "", ErrorLine(program, error.message()));
  };

  ArgumentReader reader(layout);
  // Argument errors come before help: "--help" together with an unknown flag reports the flag.
  if (Error error = reader.Read(argv)) return usage_error(error);
  const CommandSpec* command = reader.command();
  // Help returns before the environment is decoded or required flags are checked, so neither can
  // keep it from being shown.
  if (reader.help_requested()) return Finish(0, HelpText(layout, program, command), "");

  // Environment values apply over defaults and are read for every option, but only those of
  // the top level and of the chosen command must decode: the others fall back to zero.
  Options filled;
  std::vector<bool> supplied(layout.options.size(), false);
  for (size_t k = 0; k < layout.options.size(); ++k) {
    const OptionSpec& option = layout.options[k];
    const bool in_use = option.top_level() || (command && option.command == command->field);
    // Each source overwrites the one before. With default "8080", environment "9000" and flag
    // "7000", the value goes 0, 8080, 9000, 7000. A default that does not decode leaves the zero.
    Value value = ZeroOf(option);
    if (option.default_value) {
      Result<Value> decoded = Decode(option, *option.default_value);
      if (decoded.ok()) value = std::move(decoded).value();
    }
    // A variable set to the empty string still counts as supplied and is decoded: fine for free
    // text, an error for a number or a boolean in use.
    if (const auto it = env.find(option.env_var); it != env.end()) {
      supplied[k] = true;
      Result<Value> decoded = Decode(option, it->second);
      if (decoded.ok()) {
        value = std::move(decoded).value();
      } else if (in_use) {
        const std::string message = decoded.error().message() + " (from envar " +
                                    std::string(option.env_var) + "=" + Quote(it->second) + ")";
        // Ends parsing even if a flag was given for the same option, because flags are applied
        // only afterwards.
        return Finish(kEnvironmentErrorStatus, "", ErrorLine(program, message));
      } else {
        // The default is dropped too, not restored.
        value = ZeroOf(option);
      }
    }
    if (const std::optional<Value>& flag = reader.flag_value(k)) {
      supplied[k] = true;
      value = *flag;
    }
    Store(option, value, filled);
  }

  // The top-level options are looked at before the command.
  if (Error error = CheckRequired(layout, command, "", supplied)) return usage_error(error);
  // Tested only now, so missing top-level flags are reported before a missing command.
  if (command == nullptr) {
    std::string names;
    for (const CommandSpec& each : layout.commands) {
      names += (names.empty() ? "\"" : ", \"") + each.Name() + "\"";
    }
    return usage_error(Error("expected one of " + names));
  }
  if (Error error = CheckRequired(layout, command, command->field, supplied)) {
    return usage_error(error);
  }

  // Arguments are matched to their specs by position. With two specs and one word given, the
  // second takes its default text. The reader has already refused surplus words.
  const std::vector<const ArgumentSpec*> arguments = layout.ArgumentsOf(command->field);
  for (size_t k = 0; k < arguments.size(); ++k) {
    *arguments[k]->target(filled) = k < reader.arguments().size()
                                        ? reader.arguments()[k]
                                        : std::string(arguments[k]->default_value);
  }

  record = std::move(filled);
  return ParseOutcome{
      .finished = false, .status = 0, .out = "", .err = "", .command = command->Name()};
}

}  // namespace ciconfig::cli
