// The manual page and the bash completion generated at build time: the page formats without
// warnings and documents every command and option of the table; the completion, sourced in
// bash, offers commands, the flags in scope of the chosen command, the values of flags that
// have a fixed set, and directories for the data directory and the work tree of check and
// render and the clone of diff.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/layout.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

// Run() under a name that test bodies can call (inside them, Run names the test's own).
RunResult Exec(const std::vector<std::string>& argv, const EnvChanges& env = {},
               std::chrono::milliseconds timeout = seconds(60), const std::string& cwd = "") {
  return Run(argv, env, timeout, cwd);
}

// Runs of blanks and line feeds as one space, so that wrapped lines read as one text.
std::string Collapse(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The rendered page split into its sections: heading (a line that starts in column one)
// -> collapsed body.
std::map<std::string, std::string> RenderedSections(const std::string& page_path) {
  const RunResult r = Exec({"groff", "-man", "-Tascii", "-P-cbou", page_path}, {}, seconds(30));
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> sections;
  std::istringstream lines(r.out);
  std::string line;
  std::string heading;
  bool first = true;
  while (std::getline(lines, line)) {
    if (first) {  // the running header
      first = false;
      continue;
    }
    if (!line.empty() && line[0] != ' ') {
      heading = line;
      continue;
    }
    sections[heading] += line + "\n";
  }
  for (auto& [name, body] : sections) body = Collapse(body);
  return sections;
}

TEST(ManPageTest, FormatsWithoutWarnings) {
  const RunResult groff = Exec({"groff", "-man", "-ww", "-z", CICONFIG_MAN_PAGE}, {}, seconds(30));
  EXPECT_EQ(groff.status, 0);
  EXPECT_EQ(groff.err, "");

  const RunResult man =
      Exec({"man", "--warnings", "-l", CICONFIG_MAN_PAGE},
           {{"MANPAGER", "cat"}, {"PAGER", "cat"}, {"MANWIDTH", "80"}}, seconds(30));
  EXPECT_EQ(man.status, 0);
  EXPECT_EQ(man.err, "");
  EXPECT_NE(man.out.find("CICONFIG(1)"), std::string::npos);
}

TEST(ManPageTest, DocumentsEveryCommandAndOptionOfTheTable) {
  const cli::Layout& layout = cli::AppLayout();
  std::map<std::string, std::string> sections = RenderedSections(CICONFIG_MAN_PAGE);
  for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                              "EXIT STATUS", "ENVIRONMENT", "FILES"}) {
    EXPECT_TRUE(sections.contains(heading)) << "no section " << heading;
  }
  const std::string& synopsis = sections["SYNOPSIS"];
  const std::string& commands = sections["COMMANDS"];
  const std::string& options = sections["OPTIONS"];
  const std::string& environment = sections["ENVIRONMENT"];

  for (const cli::CommandSpec& command : layout.commands) {
    EXPECT_NE(commands.find(command.Name() + " " + std::string(command.help)), std::string::npos)
        << command.Name();
    // The synopsis names the flags that the command requires and its arguments.
    std::string usage = "ciconfig " + command.Name();
    std::vector<const cli::OptionSpec*> scope = layout.OptionsOf("");
    for (const cli::OptionSpec* option : layout.OptionsOf(command.field)) scope.push_back(option);
    for (const cli::OptionSpec* option : scope) {
      if (cli::Layout::Requires(&command, *option)) usage += " " + option->FlagWithPlaceholder();
    }
    for (const cli::ArgumentSpec* argument : layout.ArgumentsOf(command.field)) {
      usage += " [" + argument->Name() + "]";
      EXPECT_NE(options.find(argument->Name() + " " + std::string(argument->help) +
                             ". Default: \"" + std::string(argument->default_value) + "\"."),
                std::string::npos)
          << command.Name() << " " << argument->Name();
    }
    EXPECT_NE(synopsis.find(usage + " "), std::string::npos) << usage;
    if (!layout.OptionsOf(command.field).empty()) {
      EXPECT_NE(options.find("Options of " + command.Name()), std::string::npos);
    }
  }
  EXPECT_NE(synopsis.find("--woodpecker-url=STRING [flags]"), std::string::npos);
  EXPECT_NE(synopsis.find("ciconfig check [PATH] [flags]"), std::string::npos);
  EXPECT_NE(options.find("-h, --help " + std::string(layout.help_flag.help)), std::string::npos);

  for (const cli::OptionSpec& option : layout.options) {
    std::string row = option.ShortFlag().empty() ? "" : option.ShortFlag() + ", ";
    row += option.FlagWithPlaceholder() + " " + std::string(option.help) + ".";
    row += " Environment variable: " + std::string(option.env_var) + ".";
    for (size_t i = 0; i < option.choices.size(); ++i) {
      row += (i == 0 ? " Values: " : ", ") + std::string(option.choices[i]);
      if (i + 1 == option.choices.size()) row += ".";
    }
    if (option.default_value) row += " Default: " + std::string(*option.default_value) + ".";
    if (option.required && !option.top_level()) row += " Required.";
    if (option.top_level() && !layout.CommandsRequiring(option).empty()) {
      row += " Required by serve, list, sync and version.";
    }
    EXPECT_NE(options.find(row), std::string::npos) << "no row: " << row;
    EXPECT_NE(environment.find(std::string(option.env_var) + " Sets " + option.LongFlag()),
              std::string::npos)
        << option.env_var;
  }
  EXPECT_NE(environment.find("PLUGIN_DEBUG When exactly true"), std::string::npos);

  const std::string& exit_status = sections["EXIT STATUS"];
  size_t last = 0;
  for (const char* status :
       {"0 Success", "1 The command failed", "2 The periodic refresh", "80 Command-line error"}) {
    const size_t at = exit_status.find(status);
    EXPECT_NE(at, std::string::npos) << status;
    EXPECT_GE(at, last) << status;
    last = at == std::string::npos ? last : at;
  }
  for (const char* path : {"/etc/default/ciconfig", "/var/lib/ciconfig/repo",
                           "/lib/systemd/system/ciconfig.service"}) {
    EXPECT_NE(sections["FILES"].find(path), std::string::npos) << path;
  }
}

// Sources the completion script in a clean bash, calls the function that it registered for
// "ciconfig" with COMP_WORDS = `words` (the last one being completed) and returns COMPREPLY.
std::set<std::string> Complete(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"bash",
                                   "--norc",
                                   "--noprofile",
                                   "-c",
                                   R"(source "$1" || exit 3
shift
registration=$(complete -p ciconfig) || exit 4
fn=${registration##*-F }
fn=${fn%% *}
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
"$fn" ciconfig "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" || exit 5
for reply in "${COMPREPLY[@]}"; do printf '%s\n' "$reply"; done)",
                                   "complete-test",
                                   CICONFIG_COMPLETION};
  argv.insert(argv.end(), words.begin(), words.end());
  const RunResult r = Exec(argv, {}, seconds(30));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::set<std::string> replies;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) replies.insert(line);
  return replies;
}

std::string Describe(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += "[" + word + "]";
  return text;
}

TEST(CompletionTest, CompletesCommandsFlagsAndSkipsFlagValues) {
  struct Case {
    std::vector<std::string> words;
    std::set<std::string> replies;
  };
  const std::vector<Case> cases = {
      {{"ciconfig", "se"}, {"serve"}},
      {{"ciconfig", ""}, {"serve", "list", "sync", "version", "check", "render", "diff", "reload"}},
      // Flags with a fixed set of values offer those values, split at "=" or kept whole.
      {{"ciconfig", "check", "--format", ""}, {"text", "json"}},
      {{"ciconfig", "render", "--format", "=", "j"}, {"json"}},
      {{"ciconfig", "render", "--format=t"}, {"--format=text"}},
      // A flag without value does not take the next word as its value.
      {{"ciconfig", "check", "--strict", "--f"}, {"--format"}},
      {{"ciconfig", "serve", "--wo"}, {"--woodpecker-url"}},
      // A command's flags are not in scope before the command.
      {{"ciconfig", "--wo"}, {}},
      {{"ciconfig", "serve", "--h"},
       {"--help", "--hostname", "--hook-secret", "--hook-secret-file", "--hook-peers"}},
      // "list" is the value of -d here, so no command has been named yet.
      {{"ciconfig", "-d", "list", "l"}, {"list"}},
      {{"ciconfig", "--data-dir", "=", "serve", "--wo"}, {}},
      {{"ciconfig", "-r", "x", "sync", "--"},
       {"--help", "--data-dir", "--repository", "--log-format"}},
      {{"ciconfig", "--log-format", ""}, {"tree", "json"}},
      // Only one command per line; after it, words that are not flags get nothing.
      {{"ciconfig", "sync", "s"}, {}},
      // Values other than the data directory have nothing to offer.
      {{"ciconfig", "serve", "--port", ""}, {}},
      {{"ciconfig", "serve", "--hostname", "=", ""}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Complete(c.words), c.replies) << Describe(c.words);
  }
}

TEST(CompletionTest, OffersTheFlagsInScopeOfEachCommand) {
  const cli::Layout& layout = cli::AppLayout();
  std::vector<std::string> scopes = {""};
  for (const cli::CommandSpec& command : layout.commands) scopes.push_back(command.Name());
  for (const std::string& scope : scopes) {
    std::set<std::string> expected = {layout.help_flag.LongFlag(), layout.help_flag.ShortFlag()};
    for (const cli::OptionSpec& option : layout.options) {
      const bool in_scope =
          option.top_level() ||
          std::any_of(layout.commands.begin(), layout.commands.end(), [&](const auto& command) {
            return command.field == option.command && command.Name() == scope;
          });
      if (!in_scope) continue;
      expected.insert(option.LongFlag());
      if (!option.ShortFlag().empty()) expected.insert(option.ShortFlag());
    }
    std::vector<std::string> words = {"ciconfig"};
    if (!scope.empty()) words.push_back(scope);
    words.push_back("-");
    EXPECT_EQ(Complete(words), expected) << "scope " << scope;
  }
}

TEST(CompletionTest, OffersOnlyDirectoriesForTheDataDirectoryAndTheWorkTree) {
  TempDir tmp;
  MakeDirs(tmp / "clone-a");
  MakeDirs(tmp / "clone-b/inner");
  MakeDirs(tmp / "other");
  WriteFile(tmp / "clone-file", "not a directory\n");
  const std::set<std::string> clones = {tmp / "clone-a", tmp / "clone-b"};

  EXPECT_EQ(Complete({"ciconfig", "--data-dir", tmp / "clone"}), clones);
  EXPECT_EQ(Complete({"ciconfig", "list", "-d", tmp / "clone"}), clones);
  // "--data-dir=" split at "=" by the shell's word breaks.
  EXPECT_EQ(Complete({"ciconfig", "--data-dir", "=", tmp / "clone"}), clones);
  EXPECT_EQ(Complete({"ciconfig", "--data-dir", "=", tmp / "clone-b/"}),
            std::set<std::string>{tmp / "clone-b/inner"});
  // The repository is a URL, not a local directory.
  EXPECT_EQ(Complete({"ciconfig", "--repository", tmp / "clone"}), std::set<std::string>{});
  // The work tree that check, render and diff take as their argument.
  EXPECT_EQ(Complete({"ciconfig", "check", "--strict", tmp / "clone"}), clones);
  EXPECT_EQ(Complete({"ciconfig", "render", "--repo", "o/n", tmp / "clone"}), clones);
  EXPECT_EQ(Complete({"ciconfig", "diff", "--from", "HEAD~1", "--exit-code", tmp / "clone"}),
            clones);
}

}  // namespace
}  // namespace ciconfig::testing
