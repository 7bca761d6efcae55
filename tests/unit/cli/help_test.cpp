#include "cli/help.h"

#include <gtest/gtest.h>

#include "cli/layout.h"

namespace ciconfig::cli {
namespace {

const CommandSpec* Command(std::string_view name) {
  for (const CommandSpec& command : AppLayout().commands) {
    if (command.Name() == name) return &command;
  }
  return nullptr;
}

TEST(HelpTextTest, ProgramHelpListsTopLevelFlagsAndEveryCommand) {
  EXPECT_EQ(HelpText(AppLayout(), "ciconfig", nullptr),
            "Usage: ciconfig --data-dir=STRING --repository=STRING <command>\n"
            "\n"
            "Flags:\n"
            "  -h, --help                 Show context-sensitive help.\n"
            "  -d, --data-dir=STRING      Location where clone the repository ($APP_DATA_DIR)\n"
            "  -r, --repository=STRING    URL to the remote repository ($APP_REPOSITORY)\n"
            "      --log-format=\"tree\"    Log format: tree, for people (coloured unless NO_COLOR "
            "is set), or json, one object a line for log collectors ($APP_LOG_FORMAT)\n"
            "\n"
            "Commands:\n"
            "  serve --data-dir=STRING --repository=STRING --woodpecker-url=STRING [flags]\n"
            "    Start and listen server\n"
            "\n"
            "  list --data-dir=STRING --repository=STRING [flags]\n"
            "    List the workflows\n"
            "\n"
            "  sync --data-dir=STRING --repository=STRING\n"
            "    Manualy sync directory from remote repository\n"
            "\n"
            "  version --data-dir=STRING --repository=STRING\n"
            "    Version information\n"
            "\n"
            "  check [PATH] [flags]\n"
            "    Check a work tree of the workflow repository before it is served\n"
            "\n"
            "  render --repo=STRING --event=STRING [PATH] [flags]\n"
            "    Print what the service answers for a repository and an event\n"
            "\n"
            "  diff [PATH] [flags]\n"
            "    Show how the service's answers differ between two revisions of the workflow "
            "repository\n"
            "\n"
            "  reload [flags]\n"
            "    Ask the running service to pull now and fetch the CI server's key again, as "
            "SIGHUP does\n"
            "\n"
            "Run \"ciconfig <command> --help\" for more information on a command.\n");
}

TEST(HelpTextTest, ServeHelpShowsDefaultsShortFormsAndEnvironment) {
  EXPECT_EQ(
      HelpText(AppLayout(), "ciconfig", Command("serve")),
      "Usage: ciconfig serve --data-dir=STRING --repository=STRING --woodpecker-url=STRING "
      "[flags]\n"
      "\n"
      "Start and listen server\n"
      "\n"
      "Flags:\n"
      "  -h, --help                              Show context-sensitive help.\n"
      "  -d, --data-dir=STRING                   Location where clone the repository "
      "($APP_DATA_DIR)\n"
      "  -r, --repository=STRING                 URL to the remote repository ($APP_REPOSITORY)\n"
      "      --log-format=\"tree\"                 Log format: tree, for people (coloured unless "
      "NO_COLOR is set), or json, one object a line for log collectors ($APP_LOG_FORMAT)\n"
      "  -p, --port=5000                         Listen port ($APP_SERVE_PORT)\n"
      "  -H, --hostname=\"0.0.0.0\"                Address or host that port is binded "
      "($APP_SERVE_HOSTNAME)\n"
      "      --woodpecker-url=STRING             Address of woodpecker CI ($APP_SERVE_WP_URL)\n"
      "      --metrics-address=STRING            Former name of --ops-address "
      "($APP_SERVE_METRICS_ADDRESS)\n"
      "      --ops-address=STRING                Address (host:port) of the operations listener "
      "(metrics, probes, push hook); empty turns it off ($APP_SERVE_OPS_ADDRESS)\n"
      "      --hook-secret=STRING                Shared secret of the push hook, which is off "
      "without "
      "one (safer in the variable or a file than on the command line) ($APP_SERVE_HOOK_SECRET)\n"
      "      --hook-secret-file=STRING           File holding the push hook's shared secret "
      "($APP_SERVE_HOOK_SECRET_FILE)\n"
      "      --hook-peers=STRING                 Replicas to pass push hooks on to: name:port (its "
      "every "
      "address one) or a list host:port,host:port ($APP_SERVE_HOOK_PEERS)\n"
      "      --max-connections=INT               Connections the configuration listener keeps open "
      "at "
      "once; 0 derives the cap from the descriptor limit, which also bounds a larger value "
      "($APP_SERVE_MAX_CONNECTIONS)\n"
      "      --threads=INT                       Event loops of the configuration listener; 0 runs "
      "one per CPU the process may use (its CPU affinity, lowered to a container's CPU limit) "
      "($APP_SERVE_THREADS)\n"
      "      --repository-workflows=\"replace\"    The workflows the CI server already has for "
      "the pipeline: replace them (even by none), fallback (keep them when no central workflow "
      "is selected) or merge (keep them, central ones in place of their namesakes and after "
      "them) ($APP_SERVE_REPOSITORY_WORKFLOWS)\n"
      "      --on-pull-failure=\"exit\"            What a failed pull does: exit (at start-up "
      "status 1, later status 2) or keep-serving (an ERROR record; the last good workflows, or at "
      "start-up a complete clone, stay in service and the next cycle tries again) "
      "($APP_SERVE_ON_PULL_FAILURE)\n"
      "      --notification-step=STRING          YAML file holding a notification step of one's "
      "own, placed in each workflow instead of the built-in one ($APP_NOTIFICATION_STEP)\n");
}

TEST(HelpTextTest, CommandUsageLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"list", "Usage: ciconfig list --data-dir=STRING --repository=STRING [flags]\n"},
      // Commands without options of their own take no "[flags]".
      {"sync", "Usage: ciconfig sync --data-dir=STRING --repository=STRING\n"},
      {"version", "Usage: ciconfig version --data-dir=STRING --repository=STRING\n"},
      // The commands for a work tree need neither option, and take the tree as an argument.
      {"check", "Usage: ciconfig check [PATH] [flags]\n"},
      {"render", "Usage: ciconfig render --repo=STRING --event=STRING [PATH] [flags]\n"},
      {"diff", "Usage: ciconfig diff [PATH] [flags]\n"},
  };
  for (const auto& [name, usage] : cases) {
    const std::string help = HelpText(AppLayout(), "ciconfig", Command(name));
    EXPECT_EQ(help.substr(0, help.find('\n') + 1), usage);
  }
  const std::string list_help = HelpText(AppLayout(), "ciconfig", Command("list"));
  EXPECT_NE(list_help.find("  -w, --workflow=STRING             Display content of "
                           "suffix.action.workflow.yaml file ($APP_LIST_WORKFLOW)\n"),
            std::string::npos)
      << list_help;
  EXPECT_EQ(list_help.find("--port"), std::string::npos);
}

TEST(HelpTextTest, CheckHelpShowsItsArgumentAndAFlagWithoutValue) {
  EXPECT_EQ(HelpText(AppLayout(), "ciconfig", Command("check")),
            "Usage: ciconfig check [PATH] [flags]\n"
            "\n"
            "Check a work tree of the workflow repository before it is served\n"
            "\n"
            "Arguments:\n"
            "  [PATH]    Work tree of the workflow repository (default \".\")\n"
            "\n"
            "Flags:\n"
            "  -h, --help                        Show context-sensitive help.\n"
            "  -d, --data-dir=STRING             Location where clone the repository "
            "($APP_DATA_DIR)\n"
            "  -r, --repository=STRING           URL to the remote repository ($APP_REPOSITORY)\n"
            "      --log-format=\"tree\"           Log format: tree, for people (coloured unless "
            "NO_COLOR is set), or json, one object a line for log collectors ($APP_LOG_FORMAT)\n"
            "      --format=\"text\"               Output: one line per finding (text) or one JSON "
            "object (json) ($APP_CHECK_FORMAT)\n"
            "      --strict                      Fail on warnings as well as on errors "
            "($APP_CHECK_STRICT)\n"
            "      --notification-step=STRING    YAML file holding a notification step of one's "
            "own, placed in each workflow instead of the built-in one ($APP_NOTIFICATION_STEP)\n");
}

}  // namespace
}  // namespace ciconfig::cli
