// Prints the manual page ciconfig(1) (roff) or the bash completion script of the program,
// both derived from the one option table, so that neither can drift from --help.
// Usage: ciconfig_gen_docs man|completion [OUTPUT] (standard output without OUTPUT).
// Run at build time by the packaging; single-threaded.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/layout.h"

namespace {

using ciconfig::cli::ArgumentSpec;
using ciconfig::cli::CommandSpec;
using ciconfig::cli::Layout;
using ciconfig::cli::OptionSpec;

// Fields (of options and positional arguments) whose value is a local directory: the
// completion offers directories for them.
const std::set<std::string_view> kDirectoryFields = {"DataDir", "Path", "Configuration"};

// Where the package puts the service's files.
constexpr std::string_view kEnvironmentFile = "/etc/default/ciconfig";
constexpr std::string_view kStateDirectory = "/var/lib/ciconfig";
constexpr std::string_view kUnitFile = "/lib/systemd/system/ciconfig.service";

// Text for a roff text line: backslashes escaped, and a leading control character
// neutralised so that the line is never read as a request.
std::string RoffText(std::string_view text) {
  std::string out;
  if (!text.empty() && (text.front() == '.' || text.front() == '\'')) out = "\\&";
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

// A literal command-line token: as RoffText, with every hyphen a minus sign so that it can be
// copied from the rendered page and typed.
std::string RoffLiteral(std::string_view text) {
  std::string out;
  for (char c : RoffText(text)) {
    if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Bold(std::string_view text) { return "\\fB" + RoffLiteral(text) + "\\fR"; }
std::string Italic(std::string_view text) { return "\\fI" + RoffLiteral(text) + "\\fR"; }

// "\fB--port\fR=\fI5000\fR"; "\fB--strict\fR" for a flag that takes no value.
std::string FlagWithPlaceholder(const OptionSpec& option) {
  if (!option.takes_value()) return Bold(option.LongFlag());
  return Bold(option.LongFlag()) + "=" + Italic(option.Placeholder());
}

// "serve, list, sync and version".
std::string Enumeration(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
    text += words[i];
  }
  return text;
}

// The help text as a sentence.
std::string Sentence(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.back() != '.') out += '.';
  return out;
}

// "serve --data-dir=STRING --repository=STRING --woodpecker-url=STRING [flags]", in roff.
std::string ManSynopsis(const Layout& layout, const CommandSpec& command) {
  std::vector<const OptionSpec*> scope = layout.OptionsOf("");
  bool has_optional = false;
  for (const OptionSpec* option : layout.OptionsOf(command.field)) {
    scope.push_back(option);
    has_optional = has_optional || !option->required;
  }
  std::string line = Bold(layout.program) + " " + Bold(command.Name());
  for (const OptionSpec* option : scope) {
    if (Layout::Requires(&command, *option)) line += " " + FlagWithPlaceholder(*option);
  }
  for (const ArgumentSpec* argument : layout.ArgumentsOf(command.field)) {
    line += " [" + Italic(argument->Name()) + "]";
  }
  if (has_optional) line += " [" + Italic("flags") + "]";
  return line;
}

void ManArgument(std::string& page, const ArgumentSpec& argument) {
  page += ".TP\n" + Italic(argument.Name()) + "\n";
  page += RoffText(Sentence(argument.help)) + "\n";
  page += "Default: \"" + RoffLiteral(argument.default_value) + "\".\n";
}

void ManOption(std::string& page, const Layout& layout, const OptionSpec& option) {
  page += ".TP\n";
  const std::string short_flag = option.ShortFlag();
  page += short_flag.empty() ? "" : Bold(short_flag) + ", ";
  page += FlagWithPlaceholder(option) + "\n";
  page += RoffText(Sentence(option.help)) + "\n";
  page += "Environment variable: " + Bold(option.env_var) + ".\n";
  if (!option.choices.empty()) {
    std::string choices;
    for (const std::string_view choice : option.choices) {
      choices += (choices.empty() ? "" : ", ") + RoffLiteral(choice);
    }
    page += "Values: " + choices + ".\n";
  }
  if (option.default_value) {
    page += "Default: " + RoffLiteral(*option.default_value) + ".\n";
  }
  if (!option.top_level()) {
    if (option.required) page += "Required.\n";
    return;
  }
  std::vector<std::string> requiring;
  for (const CommandSpec* command : layout.CommandsRequiring(option)) {
    requiring.push_back(Bold(command->Name()));
  }
  if (!requiring.empty()) page += "Required by " + Enumeration(requiring) + ".\n";
}

std::string ManPage(const Layout& layout) {
  const std::string name = std::string(layout.program);
  std::string page;
  page += ".\\\" Generated from the program's option table; edits here are lost.\n";
  page += ".TH CICONFIG 1 \"\" \"" + RoffText(name) + " " CICONFIG_VERSION "\" \"User Commands\"\n";
  page += ".nh\n.ad l\n";

  page += ".SH NAME\n";
  page += RoffText(name) +
          " \\- answer the CI server's signed configuration requests with the "
          "workflows of a git repository\n";

  page += ".SH SYNOPSIS\n";
  for (size_t i = 0; i < layout.commands.size(); ++i) {
    if (i > 0) page += ".br\n";
    page += ManSynopsis(layout, layout.commands[i]) + "\n";
  }
  page += ".br\n" + Bold(name) + " [" + Italic("command") + "] " +
          Bold(layout.help_flag.LongFlag()) + "\n";

  page += ".SH DESCRIPTION\n";
  page += Bold(name) +
          " keeps a local clone of one git repository, the workflow repository, in the data "
          "directory. Its directory\n" +
          Bold("workflows") +
          " holds one directory per repository name suffix, in each one directory per "
          "pipeline event, and in those the workflow files (\\fI.yaml\\fR or \\fI.yml\\fR).\n";
  page += ".PP\n";
  page += "The " + Bold("serve") + " command answers the CI server's signed " +
          Bold("POST /ciconfig") +
          " requests over plain HTTP with the workflows that match the repository's name and "
          "the pipeline's event, each with a failure-notification step appended unless its text "
          "begins with " +
          Bold("# nonotify") +
          ". It pulls the repository again every five minutes and reloads the workflows when "
          "they changed. SIGHUP starts a pull at once and fetches the CI server's key again; a "
          "push hook (" +
          Bold("POST /hooks/push") + ") on the operations listener starts a pull at once.\n";
  page += ".PP\n";
  page +=
      "The CI server sends along the workflows it already has for the pipeline (the "
      "repository's own, or an earlier extension's reply). A reply of 200 replaces them, a "
      "reply of 204 keeps them. " +
      Bold("--repository-workflows") + " decides what the service answers: " + Bold("replace") +
      " (the default) answers the central workflows, an empty list when none is selected; " +
      Bold("fallback") + " answers the same, but 204 when none is selected; " + Bold("merge") +
      " answers the received workflows in their order, each replaced in its place by the "
      "central workflows of its name (the file name without directories and without a "
      "final .yaml or .yml; later received workflows of that name are dropped), then the "
      "other central workflows, and 204 when none is selected. Received workflows are never "
      "changed and get no notification step; a request that carries more than 4096 of them "
      "is refused with 400 in " +
      Bold("merge") + " mode.\n";
  page += ".PP\n";
  page +=
      "Each reply that the workflows made (200 or 204) names the commit of the workflow repository "
      "it "
      "was made from in its header " +
      Bold("X-Workflows-Revision") +
      ", and each scan that goes into service logs \"serving workflows\" with that commit "
      "(revision), its cache_version and the number of workflows. The operations listener (" +
      Bold("--ops-address") + ") answers " + Bold("GET /metrics") + ", " + Bold("GET /healthz") +
      ", " + Bold("GET /readyz") + " and " + Bold("GET /status") +
      ": one JSON object with the members version (the program's), serving (revision, "
      "commit_time, cache_version, workflows), pull_in_progress (started_at, trigger), "
      "last_pull (finished_at, trigger, outcome, error), last_successful_pull_at "
      "and key (fingerprint, the SHA-256 of the CI server's key as DER "
      "SubjectPublicKeyInfo in hex, and loaded_at); times are RFC 3339 in UTC, and a member "
      "that start-up has not reached yet is null.\n";
  page += ".PP\n";
  page += "By default a failed pull ends " + Bold("serve") + ". With " +
          Bold("--on-pull-failure=keep-serving") +
          " a failed refresh cycle is the ERROR record \"failed to refresh workflows, the "
          "workflows in service stay\" (error, kind, trigger, revision), the workflows in "
          "service keep answering and the next cycle tries again; a failed start-up pull is "
          "the ERROR record \"failed to sync repository, serving the local clone as it is\" "
          "when the data directory holds a complete clone, which is then served. A history "
          "rewritten upstream is never followed. " +
          Bold("GET /readyz") + " stays 200 while a tree is served, failing pulls included.\n";
  page += ".PP\n";
  page += "At start-up " + Bold("serve") +
          " raises its soft descriptor limit to the hard one and gives each listener a "
          "connection cap that leaves room for the refresh, the key fetch and hooks passed on "
          "(the log record \"connection limits\" shows them; " +
          Bold("--max-connections") +
          " lowers the configuration listener's). At the cap the connection idle longest is "
          "closed to admit a new one; with none idle, the new one is closed at once. Request "
          "bodies over 64 KiB, and request heads that take more than 64 KiB to hold, share a "
          "budget (64 MiB, 4 MiB on the operations listener); one that does not fit is answered "
          "503 with " +
          Bold("Retry-After: 1") +
          ". The configuration listener runs one event loop per CPU the process may use: those "
          "of its CPU affinity, lowered to the CPU limit of its control group (a container's, "
          "the unit's CPUQuota), rounded up; " +
          Bold("--threads") +
          " sets the number, and the record \"connection limits\" names it (event_loops) and "
          "where it came from (event_loops_source: affinity, cgroup or option).\n";
  page += ".PP\n";
  page += "The " + Bold("check") +
          " command reads a work tree of the workflow repository as the service would and "
          "reports, one line per finding in the form " +
          Italic("path:line:column: error|warning: message") +
          ", workflows that are not valid YAML on their own or with the notification step "
          "appended, two workflows that one reply would hold under the same name, symbolic links "
          "that lead out of the work tree, files and directories that look meant to be served "
          "but are not, near misses of the opt-out, and what " +
          Bold("channels.yaml") +
          " does not do as meant (faults that make the service refuse it, refs that do not "
          "resolve in the clone, patterns that an earlier one covers, channels never chosen). "
          "The " +
          Bold("render") +
          " command prints what the service answers for a repository and an event, in the mode "
          "that " +
          Bold("--repository-workflows") + " names, with the files of " + Bold("--configuration") +
          " " + Italic("DIR") +
          " as the workflows the CI server already has; a 204 reply prints nothing with " +
          Bold("--format json") + " and a comment line with " + Bold("--format text") +
          ". It answers as the repository's channel when " + Italic("PATH") +
          " is a clone where the channel's ref resolves, and as the channel or the revision that " +
          Bold("--channel") + " or " + Bold("--revision") +
          " names. Neither needs the data directory, the repository URL or the network.\n";
  page += ".PP\n";
  page += "A file " + Bold("channels.yaml") +
          " at the top of the followed branch names channels: revisions of the workflow "
          "repository (a branch, a tag, or a full commit id, a pin) that the repositories whose "
          "full name OWNER/NAME matches a channel's patterns get instead of the followed branch, "
          "each read from the clone's objects after every pull; a channel marked " +
          Bold("opt_in") + " is also chosen by the query " + Bold("channel=") + Italic("NAME") +
          " of the request's target. Every reply names what answered in " +
          Bold("X-Workflows-Channel") + " (" + Bold("default") + " for the followed branch) and " +
          Bold("X-Workflows-Revision") +
          ". A file that is not valid, or a ref that does not resolve, leaves the repositories "
          "concerned on the followed branch, with a record in the log.\n";
  page += ".PP\n";
  page += "The " + Bold("diff") +
          " command compares what the service answers at two revisions of a clone of the "
          "workflow repository: " +
          Bold("--from") + " (by default HEAD) and " + Bold("--to") +
          " (by default the work tree as it is on disk), each anything git resolves. For every "
          "suffix and action directory it shows the workflows added, removed and changed, each "
          "as a unified diff of the texts served with the notification step, and the check "
          "errors that the newer side brings; with " +
          Bold("--repos") + " " + Italic("FILE") +
          " (one OWNER/NAME a line), which of those repositories get a different answer for "
          "which events. It reads only the directories that a change touches. With " +
          Bold("--exit-code") +
          " it exits with status 1 when anything differs; it writes nothing to the repository "
          "and needs no network.\n";
  page += ".PP\n";
  page +=
      "Every option can also be given by its environment variable; a flag on the command "
      "line takes precedence over the variable, and the variable over the default. A "
      "variable that is set, even to the empty text, counts as given.\n";
  page += "Log records are written to standard output; " + Bold("check") + ", " + Bold("render") +
          " and " + Bold("diff") + " write none, their result is the output. " +
          Bold("--log-format") + " decides their form: " + Bold("tree") +
          " (the default), a coloured header line per record and one line per attribute, or " +
          Bold("json") +
          ", one JSON object a line with the members time (RFC 3339 in UTC, with "
          "milliseconds), level, msg and the record's attributes, for log collectors.\n";
  page += ".PP\n";
  page += "The " + Bold("reload") +
          " command asks a running service to do what SIGHUP does, pull now and fetch the CI "
          "server's key again, with a " +
          Bold("POST /reload") +
          " to its operations listener signed with the push hook's secret (the body "
          "{\"time\":" +
          Italic("unix-seconds") + "}, its HMAC-SHA256 in " + Bold("X-Hub-Signature-256") +
          "); it reads the service's own variables, so that it needs no option where the "
          "service runs, a container without a shell included.\n";

  page += ".SH COMMANDS\n";
  for (const CommandSpec& command : layout.commands) {
    page += ".TP\n" + Bold(command.Name()) + "\n" + RoffText(Sentence(command.help)) + "\n";
  }

  page += ".SH OPTIONS\n";
  page += ".TP\n" + Bold(layout.help_flag.ShortFlag()) + ", " + Bold(layout.help_flag.LongFlag()) +
          "\n" + RoffText(layout.help_flag.help) + "\n";
  for (const OptionSpec* option : layout.OptionsOf("")) ManOption(page, layout, *option);
  for (const CommandSpec& command : layout.commands) {
    const std::vector<const OptionSpec*> options = layout.OptionsOf(command.field);
    const std::vector<const ArgumentSpec*> arguments = layout.ArgumentsOf(command.field);
    if (options.empty() && arguments.empty()) continue;
    page += ".SS \"Options of " + RoffText(command.Name()) + "\"\n";
    for (const ArgumentSpec* argument : arguments) ManArgument(page, *argument);
    for (const OptionSpec* option : options) ManOption(page, layout, *option);
  }

  page += ".SH EXIT STATUS\n";
  page += ".TP\n" + Bold("0") + "\nSuccess; also after " + Bold("version") + ", after " +
          Bold(layout.help_flag.LongFlag()) + " and after a clean shutdown of " + Bold("serve") +
          " on SIGINT or SIGTERM.\n";
  page += ".TP\n" + Bold("1") +
          "\nThe command failed (the log record \"application failed\" names the error), or an "
          "environment variable of the chosen command holds a value that does not decode; " +
          Bold("check") + " found an error (with " + Bold("--strict") + ", also a warning); " +
          Bold("render") + " met a tree that the service could not load or a file of " +
          Bold("--configuration") +
          " that it could not read, or a channel whose ref does not "
          "resolve; " +
          Bold("diff") + " met a revision that names no commit, a " + Bold("--to") +
          " revision without a workflow tree or a tree that the service could not load, or, "
          "with " +
          Bold("--exit-code") + ", found a difference.\n";
  page += ".TP\n" + Bold("2") + "\nThe periodic refresh of " + Bold("serve") + " failed, with " +
          Bold("--on-pull-failure=exit") +
          " (the default); its message is written to standard error. A supervisor should "
          "restart the service.\n";
  page += ".TP\n" + Bold("80") + "\nCommand-line error, reported on standard error; for " +
          Bold("check") + " and " + Bold("render") + " also a " + Italic("PATH") +
          " that is no directory or holds no directory " + Bold("workflows") + ", and for " +
          Bold("render") + " a " + Bold("--configuration") + " " + Italic("DIR") +
          " that cannot be listed; for " + Bold("diff") + " a " + Italic("PATH") +
          " that is no clone (or, without " + Bold("--to") + ", no work tree with a directory " +
          Bold("workflows") + ") and a " + Bold("--repos") + " " + Italic("FILE") +
          " that cannot be read or holds a line that is no OWNER/NAME; for " + Bold("render") +
          " and " + Bold("diff") + " a " + Bold("--notification-step") +
          " file that is no step, and for " + Bold("render") + " a " + Bold("--channel") +
          " that " + Bold("channels.yaml") + " does not name.\n";

  page += ".SH ENVIRONMENT\n";
  // A variable that options of several commands read (reload reads the service's own) is
  // listed once.
  std::set<std::string_view> listed;
  for (const OptionSpec& option : layout.options) {
    if (!listed.insert(option.env_var).second) continue;
    page += ".TP\n" + Bold(option.env_var) + "\nSets " + Bold(option.LongFlag()) + ".\n";
  }
  page += ".TP\n" + Bold("PLUGIN_DEBUG") +
          "\nWhen exactly \\fBtrue\\fR, debug records are logged as well.\n";
  page += ".TP\n" + Bold("NO_COLOR") +
          "\nWhen set and not empty, the tree log format leaves its colours out.\n";
  page += ".TP\n" + Bold("CREDENTIALS_DIRECTORY") +
          "\nSet by the service manager for the credentials it passes (systemd's "
          "LoadCredential=): a " +
          Bold("--hook-secret-file") + " without a slash names a file in it.\n";
  page += ".TP\n" + Bold("SSH_AUTH_SOCK") +
          "\nThe SSH agent socket whose keys authenticate pulls over SSH.\n";
  page += ".TP\n" + Bold("SSH_KNOWN_HOSTS") +
          "\nColon-separated known-hosts files for SSH host keys; otherwise " +
          Italic("~/.ssh/known_hosts") + " and " + Italic("/etc/ssh/ssh_known_hosts") + ".\n";
  page += ".TP\n" + Bold("HTTP_PROXY") + ", " + Bold("HTTPS_PROXY") + ", " + Bold("NO_PROXY") +
          "\nProxy settings for pulls over HTTP(S) and for fetching the CI server's public key "
          "(lower-case forms too).\n";

  page += ".SH FILES\n";
  page += ".TP\n" + Italic(kEnvironmentFile) +
          "\nThe environment of the packaged service: its options as variables.\n";
  page += ".TP\n" + Italic(std::string(kStateDirectory) + "/repo") +
          "\nThe service's clone of the workflow repository (its data directory).\n";
  page += ".TP\n" + Italic(kUnitFile) + "\nThe systemd unit of the service.\n";

  page += ".SH SEE ALSO\n";
  page += Bold("git") + "(1), " + Bold("systemd.exec") + "(5)\n";
  return page;
}

// The words with `separator` between them.
std::string Joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

// A bash word list, each word single-quoted.
std::string Words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += '\'' + word + '\'';
  }
  return out;
}

std::vector<std::string> FlagWords(const Layout& layout, std::string_view command) {
  std::vector<std::string> words = {layout.help_flag.LongFlag(), layout.help_flag.ShortFlag()};
  std::vector<const OptionSpec*> scope = layout.OptionsOf("");
  if (!command.empty()) {
    for (const OptionSpec* option : layout.OptionsOf(command)) scope.push_back(option);
  }
  for (const OptionSpec* option : scope) {
    words.push_back(option->LongFlag());
    if (!option->ShortFlag().empty()) words.push_back(option->ShortFlag());
  }
  return words;
}

std::string Completion(const Layout& layout) {
  const std::string program(layout.program);
  const std::string function = "_" + program + "_complete";
  const std::string offer = "_" + program + "_offer";
  std::vector<std::string> commands;
  std::vector<std::string> directory_commands;
  std::vector<std::string> value_flags;
  std::vector<std::string> directory_flags;
  // Flags with a fixed set of values, and those values; a flag that several commands share
  // offers the values of its first option.
  std::map<std::string, std::vector<std::string>> choice_flags;
  for (const CommandSpec& command : layout.commands) {
    commands.push_back(command.Name());
    for (const ArgumentSpec* argument : layout.ArgumentsOf(command.field)) {
      if (kDirectoryFields.contains(argument->field)) {
        directory_commands.push_back(command.Name());
        break;
      }
    }
  }
  for (const OptionSpec& option : layout.options) {
    if (!option.takes_value()) continue;
    std::vector<std::string>& kind =
        kDirectoryFields.contains(option.field) ? directory_flags : value_flags;
    if (std::find(kind.begin(), kind.end(), option.LongFlag()) != kind.end()) continue;
    kind.push_back(option.LongFlag());
    if (!option.ShortFlag().empty()) kind.push_back(option.ShortFlag());
    if (!option.choices.empty()) {
      choice_flags.emplace(option.LongFlag(),
                           std::vector<std::string>(option.choices.begin(), option.choices.end()));
    }
  }
  std::vector<std::string> all_value_flags = value_flags;
  all_value_flags.insert(all_value_flags.end(), directory_flags.begin(), directory_flags.end());

  auto alternatives = [](const std::vector<std::string>& words) { return Joined(words, "|"); };

  std::string s;
  s += "# bash completion for " + program + "; generated from its option table.\n\n";
  s += "# Offers what compgen gives for the arguments after the first, each behind the prefix\n";
  s += "# that the first one is; one word per line, so that names with blanks stay whole.\n";
  s += offer + "() {\n";
  s += "  local prefix=\"$1\" word\n";
  s += "  shift\n";
  s += "  while IFS= read -r word; do\n";
  s += "    COMPREPLY+=(\"$prefix$word\")\n";
  s += "  done < <(compgen \"$@\")\n";
  s += "}\n\n";
  s += function + "() {\n";
  s += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" flag=\"\" prefix=\"\"\n";
  s += "  ((COMP_CWORD > 0)) && prev=\"${COMP_WORDS[COMP_CWORD - 1]}\"\n";
  s += "  COMPREPLY=()\n\n";
  s += "  # The flag whose value is being completed: \"--flag value\", \"--flag=value\" split\n";
  s += "  # at \"=\" by COMP_WORDBREAKS, or \"--flag=value\" kept whole.\n";
  s += "  if [[ $cur == = ]]; then\n";
  s += "    flag=\"$prev\" cur=\"\"\n";
  s += "  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n";
  s += "    flag=\"${COMP_WORDS[COMP_CWORD - 2]}\"\n";
  s += "  elif [[ $cur == --*=* ]]; then\n";
  s += "    flag=\"${cur%%=*}\" prefix=\"${cur%%=*}=\" cur=\"${cur#*=}\"\n";
  s += "  else\n";
  s += "    case $prev in\n";
  s += "      " + alternatives(all_value_flags) + ") flag=\"$prev\" ;;\n";
  s += "    esac\n";
  s += "  fi\n";
  s += "  if [[ -n $flag ]]; then\n";
  s += "    case $flag in\n";
  s += "      " + alternatives(directory_flags) + ")\n";
  s += "        compopt -o filenames 2>/dev/null\n";
  s += "        " + offer + " \"$prefix\" -d -- \"$cur\"\n";
  s += "        ;;\n";
  for (const auto& [flag, choices] : choice_flags) {
    s += "      " + flag + ") " + offer + " \"$prefix\" -W \"" + Joined(choices, " ") +
         "\" -- \"$cur\" ;;\n";
  }
  s += "    esac\n";
  s += "    return 0\n";
  s += "  fi\n\n";
  s += "  # The command named so far; flag values are skipped.\n";
  s += "  local command=\"\" word i=1\n";
  s += "  while ((i < COMP_CWORD)); do\n";
  s += "    word=\"${COMP_WORDS[i]}\"\n";
  s += "    case $word in\n";
  s += "      " + alternatives(all_value_flags) + ")\n";
  s += "        if [[ ${COMP_WORDS[i + 1]} == = ]]; then ((i += 3)); else ((i += 2)); fi\n";
  s += "        continue\n";
  s += "        ;;\n";
  s += "      " + alternatives(commands) + ")\n";
  s += "        [[ -z $command ]] && command=\"$word\"\n";
  s += "        ;;\n";
  s += "    esac\n";
  s += "    ((i += 1))\n";
  s += "  done\n\n";
  s += "  local flags\n";
  s += "  case $command in\n";
  for (const CommandSpec& command : layout.commands) {
    s += "    " + command.Name() + ") flags=(" + Words(FlagWords(layout, command.field)) + ") ;;\n";
  }
  s += "    *) flags=(" + Words(FlagWords(layout, "")) + ") ;;\n";
  s += "  esac\n";
  s += "  if [[ $cur == -* ]]; then\n";
  s += "    COMPREPLY=($(compgen -W \"${flags[*]}\" -- \"$cur\"))\n";
  s += "  elif [[ -z $command ]]; then\n";
  s += "    COMPREPLY=($(compgen -W \"" + Joined(commands, " ") + "\" -- \"$cur\"))\n";
  if (!directory_commands.empty()) {
    s += "  else\n";
    s += "    # The command's positional argument: a directory.\n";
    s += "    case $command in\n";
    s += "      " + alternatives(directory_commands) + ")\n";
    s += "        compopt -o filenames 2>/dev/null\n";
    s += "        " + offer + " \"\" -d -- \"$cur\"\n";
    s += "        ;;\n";
    s += "    esac\n";
  }
  s += "  fi\n";
  s += "  return 0\n";
  s += "}\n";
  s += "complete -F " + function + " " + program + "\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc >= 2 ? argv[1] : "";
  const Layout& layout = ciconfig::cli::AppLayout();
  std::string text;
  if (what == "man" && argc <= 3) {
    text = ManPage(layout);
  } else if (what == "completion" && argc <= 3) {
    text = Completion(layout);
  } else {
    std::cerr << "usage: ciconfig_gen_docs man|completion [OUTPUT]\n";
    return 2;
  }
  if (argc == 2) {
    std::cout << text << std::flush;
    return std::cout ? 0 : 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "ciconfig_gen_docs: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
