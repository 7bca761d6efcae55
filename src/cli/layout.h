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

enum class ValueType { kText, kInt64 };

// Where a decoded value is stored in the options record.
using TextField = std::string* (*)(Options&);
using Int64Field = int64_t* (*)(Options&);

struct OptionSpec {
  // The field's name in the options record; the long flag derives from it.
  std::string_view field;
  // The one-letter short flag, or '\0' when the option has none.
  char short_flag = '\0';
  std::string_view env_var;
  // Decoded like an environment value; nullopt when the option has no default.
  std::optional<std::string_view> default_value;
  bool required = false;
  std::string_view help;
  // The field name of the owning command's record, or empty for the top level.
  std::string_view command;
  // The value's storage; its alternative decides the value type.
  std::variant<TextField, Int64Field> target;

  ValueType type() const {
    return std::holds_alternative<TextField>(target) ? ValueType::kText : ValueType::kInt64;
  }
  bool top_level() const { return command.empty(); }
  // "--data-dir".
  std::string LongFlag() const;
  // "-d", or empty when there is no short flag.
  std::string ShortFlag() const;
  // The value placeholder: the default (a text default in double quotes) or the type name in
  // capitals ("STRING", "INT").
  std::string Placeholder() const;
  // "--data-dir=STRING".
  std::string FlagWithPlaceholder() const { return LongFlag() + "=" + Placeholder(); }
};

struct CommandSpec {
  // The field name of the command's record; the command name derives from it.
  std::string_view field;
  std::string_view help;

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

  // The options of `command` (a CommandSpec::field); empty selects the top level.
  std::vector<const OptionSpec*> OptionsOf(std::string_view command) const;
};

// The layout of this program.
const Layout& AppLayout();

}  // namespace ciconfig::cli
