#include "cli/layout.h"

#include <algorithm>
#include <array>

#include "cli/naming.h"
#include "common/ascii.h"
#include "common/quote.h"

namespace ciconfig::cli {

std::string OptionSpec::LongFlag() const { return "--" + FlagName(field); }

std::string OptionSpec::ShortFlag() const {
  return short_flag == '\0' ? std::string() : std::string("-") + short_flag;
}

std::string OptionSpec::Placeholder() const {
  if (default_value) {
    return type() == ValueType::kText ? Quote(*default_value) : std::string(*default_value);
  }
  return type() == ValueType::kText ? "STRING" : "INT";
}

std::string OptionSpec::FlagWithPlaceholder() const {
  return takes_value() ? LongFlag() + "=" + Placeholder() : LongFlag();
}

std::string ArgumentSpec::Name() const {
  std::string name = FlagName(field);
  for (char& c : name) c = ascii::ToUpper(c);
  return name;
}

std::string CommandSpec::Name() const { return FlagName(field); }

std::vector<const OptionSpec*> Layout::OptionsOf(std::string_view command) const {
  std::vector<const OptionSpec*> found;
  for (const OptionSpec& option : options) {
    if (option.command == command) found.push_back(&option);
  }
  return found;
}

std::vector<const ArgumentSpec*> Layout::ArgumentsOf(std::string_view command) const {
  std::vector<const ArgumentSpec*> found;
  for (const ArgumentSpec& argument : arguments) {
    if (argument.command == command) found.push_back(&argument);
  }
  return found;
}

bool Layout::Requires(const CommandSpec* command, const OptionSpec& option) {
  if (!option.required) return false;
  if (option.top_level()) return command == nullptr || !command->standalone;
  return command != nullptr && option.command == command->field;
}

std::vector<const CommandSpec*> Layout::CommandsRequiring(const OptionSpec& option) const {
  std::vector<const CommandSpec*> found;
  for (const CommandSpec& command : commands) {
    if (Requires(&command, option)) found.push_back(&command);
  }
  return found;
}

namespace {

// The modes of --repository-workflows, the service's and render's alike.
constexpr std::array<std::string_view, 3> kRepositoryWorkflowsModes = {"replace", "fallback",
                                                                       "merge"};
constexpr std::string_view kRepositoryWorkflowsHelp =
    "The workflows the CI server already has for the pipeline: replace them (even by none), "
    "fallback (keep them when no central workflow is selected) or merge (keep them, central "
    "ones in place of their namesakes and after them)";

constexpr std::string_view kNotificationStepHelp =
    "YAML file holding a notification step of one's own, placed in each workflow instead of the "
    "built-in one";

}  // namespace

const Layout& AppLayout() {
  static const Layout kLayout{
      .program = "ciconfig",
      .help_flag = {},
      .commands =
          {
              {.field = "Serve", .help = "Start and listen server"},
              {.field = "List", .help = "List the workflows"},
              {.field = "Sync", .help = "Manualy sync directory from remote repository"},
              {.field = "Version", .help = "Version information"},
              // The two commands for a work tree of the workflow repository need no mirror.
              {.field = "Check",
               .help = "Check a work tree of the workflow repository before it is served",
               .standalone = true},
              {.field = "Render",
               .help = "Print what the service answers for a repository and an event",
               .standalone = true},
              {.field = "Diff",
               .help = "Show how the service's answers differ between two revisions of the "
                       "workflow repository",
               .standalone = true},
              // A client of the running service: it reads the service's own variables, so
              // that it runs in the service's container or environment as it is.
              {.field = "Reload",
               .help = "Ask the running service to pull now and fetch the CI server's key again, "
                       "as SIGHUP does",
               .standalone = true},
          },
      .options =
          {
              {.field = "DataDir",
               .short_flag = 'd',
               .env_var = "APP_DATA_DIR",
               .default_value = std::nullopt,
               .required = true,
               .help = "Location where clone the repository",
               .command = "",
               .target = TextField([](Options& o) { return &o.DataDir; }),
               .choices = {}},
              {.field = "Repository",
               .short_flag = 'r',
               .env_var = "APP_REPOSITORY",
               .default_value = std::nullopt,
               .required = true,
               .help = "URL to the remote repository",
               .command = "",
               .target = TextField([](Options& o) { return &o.Repository; }),
               .choices = {}},
              {.field = "LogFormat",
               .short_flag = '\0',
               .env_var = "APP_LOG_FORMAT",
               .default_value = "tree",
               .required = false,
               .help = "Log format: tree, for people (coloured unless NO_COLOR is set), or json, "
                       "one object a line for log collectors",
               .command = "",
               .target = TextField([](Options& o) { return &o.LogFormat; }),
               .choices = {"tree", "json"}},
              {.field = "Port",
               .short_flag = 'p',
               .env_var = "APP_SERVE_PORT",
               .default_value = "5000",
               .required = false,
               .help = "Listen port",
               .command = "Serve",
               .target = Int64Field([](Options& o) { return &o.Serve.Port; }),
               .choices = {}},
              // Capital H: lower-case h asks for help.
              {.field = "Hostname",
               .short_flag = 'H',
               .env_var = "APP_SERVE_HOSTNAME",
               .default_value = "0.0.0.0",
               .required = false,
               .help = "Address or host that port is binded",
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.Hostname; }),
               .choices = {}},
              {.field = "WoodpeckerURL",
               .short_flag = '\0',
               .env_var = "APP_SERVE_WP_URL",
               .default_value = std::nullopt,
               .required = true,
               .help = "Address of woodpecker CI",
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.WoodpeckerURL; }),
               .choices = {}},
              {.field = "MetricsAddress",
               .short_flag = '\0',
               .env_var = "APP_SERVE_METRICS_ADDRESS",
               .default_value = std::nullopt,
               .required = false,
               .help = "Former name of --ops-address",
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.MetricsAddress; }),
               .choices = {}},
              {.field = "OpsAddress",
               .short_flag = '\0',
               .env_var = "APP_SERVE_OPS_ADDRESS",
               .default_value = std::nullopt,
               .required = false,
               .help = "Address (host:port) of the operations listener (metrics, probes, push "
                       "hook); empty turns it off",
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.OpsAddress; }),
               .choices = {}},
              {.field = "HookSecret",
               .short_flag = '\0',
               .env_var = "APP_SERVE_HOOK_SECRET",
               .default_value = std::nullopt,
               .required = false,
               .help = "Shared secret of the push hook, which is off without one (safer in the "
                       "variable or a file than on the command line)",
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.HookSecret; }),
               .choices = {}},
              {.field = "HookSecretFile",
               .short_flag = '\0',
               .env_var = "APP_SERVE_HOOK_SECRET_FILE",
               .default_value = std::nullopt,
               .required = false,
               .help = "File holding the push hook's shared secret",
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.HookSecretFile; }),
               .choices = {}},
              {.field = "HookPeers",
               .short_flag = '\0',
               .env_var = "APP_SERVE_HOOK_PEERS",
               .default_value = std::nullopt,
               .required = false,
               .help = "Replicas to pass push hooks on to: name:port (its every address one) or "
                       "a list host:port,host:port",
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.HookPeers; }),
               .choices = {}},
              {.field = "MaxConnections",
               .short_flag = '\0',
               .env_var = "APP_SERVE_MAX_CONNECTIONS",
               .default_value = std::nullopt,
               .required = false,
               .help = "Connections the configuration listener keeps open at once; 0 derives "
                       "the cap from the descriptor limit, which also bounds a larger value",
               .command = "Serve",
               .target = Int64Field([](Options& o) { return &o.Serve.MaxConnections; }),
               .choices = {}},
              {.field = "Threads",
               .short_flag = '\0',
               .env_var = "APP_SERVE_THREADS",
               .default_value = std::nullopt,
               .required = false,
               .help = "Event loops of the configuration listener; 0 runs one per CPU the "
                       "process may use (its CPU affinity, lowered to a container's CPU limit)",
               .command = "Serve",
               .target = Int64Field([](Options& o) { return &o.Serve.Threads; }),
               .choices = {}},
              {.field = "RepositoryWorkflows",
               .short_flag = '\0',
               .env_var = "APP_SERVE_REPOSITORY_WORKFLOWS",
               .default_value = "replace",
               .required = false,
               .help = kRepositoryWorkflowsHelp,
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.RepositoryWorkflows; }),
               .choices = {kRepositoryWorkflowsModes.begin(), kRepositoryWorkflowsModes.end()}},
              {.field = "OnPullFailure",
               .short_flag = '\0',
               .env_var = "APP_SERVE_ON_PULL_FAILURE",
               .default_value = "exit",
               .required = false,
               .help = "What a failed pull does: exit (at start-up status 1, later status 2) or "
                       "keep-serving (an ERROR record; the last good workflows, or at start-up "
                       "a complete clone, stay in service and the next cycle tries again)",
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.OnPullFailure; }),
               .choices = {"exit", "keep-serving"}},
              {.field = "Suffix",
               .short_flag = 's',
               .env_var = "APP_LIST_SUFFIX",
               .default_value = std::nullopt,
               .required = false,
               .help = "List action within suffix",
               .command = "List",
               .target = TextField([](Options& o) { return &o.List.Suffix; }),
               .choices = {}},
              {.field = "Action",
               .short_flag = 'a',
               .env_var = "APP_LIST_ACTION",
               .default_value = std::nullopt,
               .required = false,
               .help = "List workflows within suffix.action",
               .command = "List",
               .target = TextField([](Options& o) { return &o.List.Action; }),
               .choices = {}},
              {.field = "Workflow",
               .short_flag = 'w',
               .env_var = "APP_LIST_WORKFLOW",
               .default_value = std::nullopt,
               .required = false,
               .help = "Display content of suffix.action.workflow.yaml file",
               .command = "List",
               .target = TextField([](Options& o) { return &o.List.Workflow; }),
               .choices = {}},
              {.field = "Format",
               .short_flag = '\0',
               .env_var = "APP_CHECK_FORMAT",
               .default_value = "text",
               .required = false,
               .help = "Output: one line per finding (text) or one JSON object (json)",
               .command = "Check",
               .target = TextField([](Options& o) { return &o.Check.Format; }),
               .choices = {"text", "json"}},
              {.field = "Strict",
               .short_flag = '\0',
               .env_var = "APP_CHECK_STRICT",
               .default_value = std::nullopt,
               .required = false,
               .help = "Fail on warnings as well as on errors",
               .command = "Check",
               .target = BoolField([](Options& o) { return &o.Check.Strict; }),
               .choices = {}},
              {.field = "Repo",
               .short_flag = '\0',
               .env_var = "APP_RENDER_REPO",
               .default_value = std::nullopt,
               .required = true,
               .help = "Repository that the request names, as OWNER/NAME",
               .command = "Render",
               .target = TextField([](Options& o) { return &o.Render.Repo; }),
               .choices = {}},
              {.field = "Event",
               .short_flag = '\0',
               .env_var = "APP_RENDER_EVENT",
               .default_value = std::nullopt,
               .required = true,
               .help = "Pipeline event that the request names, such as push or tag",
               .command = "Render",
               .target = TextField([](Options& o) { return &o.Render.Event; }),
               .choices = {}},
              {.field = "Format",
               .short_flag = '\0',
               .env_var = "APP_RENDER_FORMAT",
               .default_value = "text",
               .required = false,
               .help = "Output: YAML documents (text) or the reply body byte for byte (json)",
               .command = "Render",
               .target = TextField([](Options& o) { return &o.Render.Format; }),
               .choices = {"text", "json"}},
              {.field = "RepositoryWorkflows",
               .short_flag = '\0',
               .env_var = "APP_RENDER_REPOSITORY_WORKFLOWS",
               .default_value = "replace",
               .required = false,
               .help = kRepositoryWorkflowsHelp,
               .command = "Render",
               .target = TextField([](Options& o) { return &o.Render.RepositoryWorkflows; }),
               .choices = {kRepositoryWorkflowsModes.begin(), kRepositoryWorkflowsModes.end()}},
              {.field = "Configuration",
               .short_flag = '\0',
               .env_var = "APP_RENDER_CONFIGURATION",
               .default_value = std::nullopt,
               .required = false,
               .help = "Directory whose *.yaml and *.yml files stand for the repository's own "
                       "workflows, as the CI server sends them (.woodpecker/<file>)",
               .command = "Render",
               .target = TextField([](Options& o) { return &o.Render.Configuration; }),
               .choices = {}},
              {.field = "Channel",
               .short_flag = '\0',
               .env_var = "APP_RENDER_CHANNEL",
               .default_value = std::nullopt,
               .required = false,
               .help = "Channel of channels.yaml whose answer is shown (default: the followed "
                       "branch), whatever channel the repository gets; PATH is a clone",
               .command = "Render",
               .target = TextField([](Options& o) { return &o.Render.Channel; }),
               .choices = {}},
              {.field = "Revision",
               .short_flag = '\0',
               .env_var = "APP_RENDER_REVISION",
               .default_value = std::nullopt,
               .required = false,
               .help = "Revision of the clone at PATH whose answer is shown: a branch, tag, "
                       "commit id or anything git resolves",
               .command = "Render",
               .target = TextField([](Options& o) { return &o.Render.Revision; }),
               .choices = {}},
              // diff
              {.field = "From",
               .short_flag = '\0',
               .env_var = "APP_DIFF_FROM",
               .default_value = "HEAD",
               .required = false,
               .help = "Revision whose answers are compared from: a branch, tag, commit id or "
                       "anything git resolves",
               .command = "Diff",
               .target = TextField([](Options& o) { return &o.Diff.From; }),
               .choices = {}},
              {.field = "To",
               .short_flag = '\0',
               .env_var = "APP_DIFF_TO",
               .default_value = std::nullopt,
               .required = false,
               .help = "Revision whose answers are compared to; without it, the work tree as "
                       "it is on disk",
               .command = "Diff",
               .target = TextField([](Options& o) { return &o.Diff.To; }),
               .choices = {}},
              {.field = "Repos",
               .short_flag = '\0',
               .env_var = "APP_DIFF_REPOS",
               .default_value = std::nullopt,
               .required = false,
               .help = "File of repositories, one OWNER/NAME a line: shows which of them get a "
                       "different answer for which events",
               .command = "Diff",
               .target = TextField([](Options& o) { return &o.Diff.Repos; }),
               .choices = {}},
              {.field = "Format",
               .short_flag = '\0',
               .env_var = "APP_DIFF_FORMAT",
               .default_value = "text",
               .required = false,
               .help = "Output: headers and unified diffs (text) or one JSON object (json)",
               .command = "Diff",
               .target = TextField([](Options& o) { return &o.Diff.Format; }),
               .choices = {"text", "json"}},
              {.field = "ExitCode",
               .short_flag = '\0',
               .env_var = "APP_DIFF_EXIT_CODE",
               .default_value = std::nullopt,
               .required = false,
               .help = "Exit with status 1 when anything differs",
               .command = "Diff",
               .target = BoolField([](Options& o) { return &o.Diff.ExitCode; }),
               .choices = {}},
              {.field = "OpsAddress",
               .short_flag = '\0',
               .env_var = "APP_SERVE_OPS_ADDRESS",
               .default_value = std::nullopt,
               .required = false,
               .help = "Address (host:port) of the service's operations listener; one on every "
                       "interface is reached on loopback",
               .command = "Reload",
               .target = TextField([](Options& o) { return &o.Reload.OpsAddress; }),
               .choices = {}},
              {.field = "HookSecret",
               .short_flag = '\0',
               .env_var = "APP_SERVE_HOOK_SECRET",
               .default_value = std::nullopt,
               .required = false,
               .help = "The service's push hook secret, which signs the request",
               .command = "Reload",
               .target = TextField([](Options& o) { return &o.Reload.HookSecret; }),
               .choices = {}},
              {.field = "HookSecretFile",
               .short_flag = '\0',
               .env_var = "APP_SERVE_HOOK_SECRET_FILE",
               .default_value = std::nullopt,
               .required = false,
               .help = "File holding the service's push hook secret",
               .command = "Reload",
               .target = TextField([](Options& o) { return &o.Reload.HookSecretFile; }),
               .choices = {}},
              // The notification step of one's own, for every command that places it.
              {.field = "NotificationStep",
               .short_flag = '\0',
               .env_var = "APP_NOTIFICATION_STEP",
               .default_value = std::nullopt,
               .required = false,
               .help = kNotificationStepHelp,
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.NotificationStep; }),
               .choices = {}},
              {.field = "NotificationStep",
               .short_flag = '\0',
               .env_var = "APP_NOTIFICATION_STEP",
               .default_value = std::nullopt,
               .required = false,
               .help = kNotificationStepHelp,
               .command = "List",
               .target = TextField([](Options& o) { return &o.List.NotificationStep; }),
               .choices = {}},
              {.field = "NotificationStep",
               .short_flag = '\0',
               .env_var = "APP_NOTIFICATION_STEP",
               .default_value = std::nullopt,
               .required = false,
               .help = kNotificationStepHelp,
               .command = "Check",
               .target = TextField([](Options& o) { return &o.Check.NotificationStep; }),
               .choices = {}},
              {.field = "NotificationStep",
               .short_flag = '\0',
               .env_var = "APP_NOTIFICATION_STEP",
               .default_value = std::nullopt,
               .required = false,
               .help = kNotificationStepHelp,
               .command = "Render",
               .target = TextField([](Options& o) { return &o.Render.NotificationStep; }),
               .choices = {}},
              {.field = "NotificationStep",
               .short_flag = '\0',
               .env_var = "APP_NOTIFICATION_STEP",
               .default_value = std::nullopt,
               .required = false,
               .help = kNotificationStepHelp,
               .command = "Diff",
               .target = TextField([](Options& o) { return &o.Diff.NotificationStep; }),
               .choices = {}},
          },
      .arguments =
          {
              {.field = "Path",
               .help = "Work tree of the workflow repository",
               .command = "Check",
               .default_value = ".",
               .target = [](Options& o) { return &o.Check.Path; }},
              {.field = "Path",
               .help = "Work tree of the workflow repository",
               .command = "Render",
               .default_value = ".",
               .target = [](Options& o) { return &o.Render.Path; }},
              {.field = "Path",
               .help = "Clone of the workflow repository",
               .command = "Diff",
               .default_value = ".",
               .target = [](Options& o) { return &o.Diff.Path; }},
          },
  };
  return kLayout;
}

}  // namespace ciconfig::cli
