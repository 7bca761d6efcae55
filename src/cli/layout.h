// The command-line layout as data: one table of options and one of commands, from which the
// parser, the environment decoding, the required checks, the messages and the help screen
// all derive (and from which the man page and the shell completion are generated).
// Immutable after construction; any thread may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "options.h"

namespace ciconfig::cli {

// In the order of OptionSpec::target's alternatives.
enum class ValueType { kText, kInt64, kBool };

// Where a decoded value is stored in the options record.
using TextField = std::string* (*)(Options&);
using Int64Field = int64_t* (*)(Options&);
// A truth-value flag takes no value on the command line ("--strict"); "--strict=false" and the
// environment spell it out as true or false.
using BoolField = bool* (*)(Options&);

struct OptionSpec {
  // The field's name in the options record; the long flag derives from it.
  std::string_view field;
  // The one-letter short flag, or '\0' when the option has none.
  char short_flag = '\0';
  std::string_view env_var;
  // Decoded like an environment value; nullopt when the option has no default.
  std::optional<std::string_view> default_value;
  // The command cannot run without it. A required top-level option is looked at before the
  // command, and every command requires it but those that stand alone.
  bool required = false;
  std::string_view help;
  // The field name of the owning command's record, or empty for the top level.
  std::string_view command;
  // The value's storage; its alternative decides the value type.
  std::variant<TextField, Int64Field, BoolField> target;
  // The only values a text option accepts; empty accepts any.
  std::vector<std::string_view> choices;

  ValueType type() const { return static_cast<ValueType>(target.index()); }
  bool takes_value() const { return type() != ValueType::kBool; }
  bool top_level() const { return command.empty(); }
  // "--data-dir".
  std::string LongFlag() const;
  // "-d", or empty when there is no short flag.
  std::string ShortFlag() const;
  // The value placeholder: the default (a text default in double quotes) or the type name in
  // capitals ("STRING", "INT").
  std::string Placeholder() const;
  // "--data-dir=STRING"; a flag that takes no value stands alone ("--strict").
  std::string FlagWithPlaceholder() const;
};

// A positional argument of a command: the words after the command name that are not flags
// fill its arguments in order.
struct ArgumentSpec {
  // The field's name in the command's record; the displayed name derives from it ("PATH").
  std::string_view field;
  std::string_view help;
  // The field name of the owning command's record.
  std::string_view command;
  // The value when the argument is left out.
  std::string_view default_value;
  TextField target;

  // "PATH".
  std::string Name() const;
};

struct CommandSpec {
  // The field name of the command's record; the command name derives from it.
  std::string_view field;
  std::string_view help;
  // A command that works on a work tree of its own, without the mirror: the required
  // top-level options are not required for it.
  bool standalone = false;

  // "serve".
  std::string Name() const;
};

// The flag that asks for help; it takes no value and is not stored in the record.
struct HelpFlagSpec {
  std::string_view long_name = "help";
  char short_flag = 'h';
  std::string_view help = "Show context-sensitive help.";

  std::string LongFlag() const { return "--" + std::string(long_name); }
  std::string ShortFlag() const { return std::string("-") + short_flag; }
};

struct Layout {
  // The program's name where nothing better is known (an empty argv[0]).
  std::string_view program;
  HelpFlagSpec help_flag;
  std::vector<CommandSpec> commands;
  std::vector<OptionSpec> options;
  std::vector<ArgumentSpec> arguments;

  // The options of `command` (a CommandSpec::field); empty selects the top level.
  std::vector<const OptionSpec*> OptionsOf(std::string_view command) const;
  // The positional arguments of `command`, in order.
  std::vector<const ArgumentSpec*> ArgumentsOf(std::string_view command) const;
  // Whether `option` must be supplied when `command` runs: a required top-level option unless
  // the command stands alone, or a required option of the command's own. Without a command
  // (nullptr), the required top-level options.
  static bool Requires(const CommandSpec* command, const OptionSpec& option);
  // The commands that require `option`, in table order.
  std::vector<const CommandSpec*> CommandsRequiring(const OptionSpec& option) const;
};

// The layout of this program.
const Layout& AppLayout();

}  // namespace ciconfig::cli
