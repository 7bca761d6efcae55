#include "cli/help.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/quote.h"

namespace ciconfig::cli {
namespace {

// The option's help text with its environment variable: "Text ($VAR)", or "Text ($VAR)."
// when the text ends with a full stop.
std::string HelpWithEnv(std::string_view help, std::string_view env_var) {
  const std::string env = " ($" + std::string(env_var) + ")";
  if (help.ends_with('.')) {
    help.remove_suffix(1);
    return std::string(help) + env + ".";
  }
  return std::string(help) + env;
}

// The flags that `command` requires, of the top level and its own, with placeholders, each
// behind a space; its positional arguments, each in brackets; then " [flags]" when the command
// has options that are not required.
// Without a command (nullptr), the required flags of the top level alone.
std::string UsageTail(const Layout& layout, const CommandSpec* command) {
  std::string tail;
  std::vector<const OptionSpec*> scope = layout.OptionsOf("");
  bool has_optional = false;
  if (command != nullptr) {
    for (const OptionSpec* option : layout.OptionsOf(command->field)) {
      scope.push_back(option);
      has_optional = has_optional || !option->required;
    }
  }
  for (const OptionSpec* option : scope) {
    if (Layout::Requires(command, *option)) tail += " " + option->FlagWithPlaceholder();
  }
  if (command != nullptr) {
    for (const ArgumentSpec* argument : layout.ArgumentsOf(command->field)) {
      tail += " [" + argument->Name() + "]";
    }
  }
  if (has_optional) tail += " [flags]";
  return tail;
}

// Rows "  LEFT    right" with the right-hand texts aligned in one column.
std::string AlignedRows(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string text;
  for (const auto& [left, right] : rows) {
    text += "  " + left + std::string(width - left.size() + 4, ' ') + right + "\n";
  }
  return text;
}

// Flag rows "  -d, --data-dir=STRING    Text ($VAR)" with the texts aligned in one column.
std::string FlagRows(const Layout& layout, const std::vector<const OptionSpec*>& options) {
  std::vector<std::pair<std::string, std::string>> rows;
  const HelpFlagSpec& help = layout.help_flag;
  rows.emplace_back(help.ShortFlag() + ", " + help.LongFlag(), std::string(help.help));
  for (const OptionSpec* option : options) {
    const std::string short_flag = option->ShortFlag();
    std::string left = short_flag.empty() ? "    " : short_flag + ", ";
    left += option->FlagWithPlaceholder();
    rows.emplace_back(std::move(left), HelpWithEnv(option->help, option->env_var));
  }
  return AlignedRows(rows);
}

// Argument rows "  [PATH]    Text (default ".")".
std::string ArgumentRows(const std::vector<const ArgumentSpec*>& arguments) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const ArgumentSpec* argument : arguments) {
    rows.emplace_back("[" + argument->Name() + "]", std::string(argument->help) + " (default " +
                                                        Quote(argument->default_value) + ")");
  }
  return AlignedRows(rows);
}

}  // namespace

std::string HelpText(const Layout& layout, std::string_view program, const CommandSpec* command) {
  std::string text = "Usage: " + std::string(program);
  std::vector<const OptionSpec*> flags = layout.OptionsOf("");
  if (command == nullptr) {
    text += UsageTail(layout, nullptr) + " <command>\n\n";
    text += "Flags:\n" + FlagRows(layout, flags);
    text += "\nCommands:\n";
    for (size_t i = 0; i < layout.commands.size(); ++i) {
      const CommandSpec& each = layout.commands[i];
      if (i > 0) text += "\n";
      text += "  " + each.Name() + UsageTail(layout, &each) + "\n";
      text += "    " + std::string(each.help) + "\n";
    }
    text += "\nRun \"" + std::string(program) + " <command> --help\" for more information on a " +
            "command.\n";
    return text;
  }
  text += " " + command->Name() + UsageTail(layout, command) + "\n\n";
  text += std::string(command->help) + "\n\n";
  if (const auto arguments = layout.ArgumentsOf(command->field); !arguments.empty()) {
    text += "Arguments:\n" + ArgumentRows(arguments) + "\n";
  }
  for (const OptionSpec* option : layout.OptionsOf(command->field)) flags.push_back(option);
  text += "Flags:\n" + FlagRows(layout, flags);
  return text;
}

}  // namespace ciconfig::cli
