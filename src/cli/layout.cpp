#include "cli/layout.h"

#include "cli/naming.h"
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

std::string CommandSpec::Name() const { return FlagName(field); }

std::vector<const OptionSpec*> Layout::OptionsOf(std::string_view command) const {
  std::vector<const OptionSpec*> found;
  for (const OptionSpec& option : options) {
    if (option.command == command) found.push_back(&option);
  }
  return found;
}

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
               .target = TextField([](Options& o) { return &o.DataDir; })},
              {.field = "Repository",
               .short_flag = 'r',
               .env_var = "APP_REPOSITORY",
               .default_value = std::nullopt,
               .required = true,
               .help = "URL to the remote repository",
               .command = "",
               .target = TextField([](Options& o) { return &o.Repository; })},
              {.field = "Port",
               .short_flag = 'p',
               .env_var = "APP_SERVE_PORT",
               .default_value = "5000",
               .required = false,
               .help = "Listen port",
               .command = "Serve",
               .target = Int64Field([](Options& o) { return &o.Serve.Port; })},
              // Capital H: lower-case h asks for help.
              {.field = "Hostname",
               .short_flag = 'H',
               .env_var = "APP_SERVE_HOSTNAME",
               .default_value = "0.0.0.0",
               .required = false,
               .help = "Address or host that port is binded",
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.Hostname; })},
              {.field = "WoodpeckerURL",
               .short_flag = '\0',
               .env_var = "APP_SERVE_WP_URL",
               .default_value = std::nullopt,
               .required = true,
               .help = "Address of woodpecker CI",
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.WoodpeckerURL; })},
              {.field = "MetricsAddress",
               .short_flag = '\0',
               .env_var = "APP_SERVE_METRICS_ADDRESS",
               .default_value = std::nullopt,
               .required = false,
               .help = "Former name of --ops-address",
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.MetricsAddress; })},
              {.field = "OpsAddress",
               .short_flag = '\0',
               .env_var = "APP_SERVE_OPS_ADDRESS",
               .default_value = std::nullopt,
               .required = false,
               .help = "Address (host:port) of the operations listener (metrics, probes, push "
                       "hook); empty turns it off",
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.OpsAddress; })},
              {.field = "HookSecret",
               .short_flag = '\0',
               .env_var = "APP_SERVE_HOOK_SECRET",
               .default_value = std::nullopt,
               .required = false,
               .help = "Shared secret of the push hook, which is off without one (safer in the "
                       "variable or a file than on the command line)",
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.HookSecret; })},
              {.field = "HookSecretFile",
               .short_flag = '\0',
               .env_var = "APP_SERVE_HOOK_SECRET_FILE",
               .default_value = std::nullopt,
               .required = false,
               .help = "File holding the push hook's shared secret",
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.HookSecretFile; })},
              {.field = "HookPeers",
               .short_flag = '\0',
               .env_var = "APP_SERVE_HOOK_PEERS",
               .default_value = std::nullopt,
               .required = false,
               .help = "Replicas to pass push hooks on to: name:port (its every address one) or "
                       "a list host:port,host:port",
               .command = "Serve",
               .target = TextField([](Options& o) { return &o.Serve.HookPeers; })},
              {.field = "Suffix",
               .short_flag = 's',
               .env_var = "APP_LIST_SUFFIX",
               .default_value = std::nullopt,
               .required = false,
               .help = "List action within suffix",
               .command = "List",
               .target = TextField([](Options& o) { return &o.List.Suffix; })},
              {.field = "Action",
               .short_flag = 'a',
               .env_var = "APP_LIST_ACTION",
               .default_value = std::nullopt,
               .required = false,
               .help = "List workflows within suffix.action",
               .command = "List",
               .target = TextField([](Options& o) { return &o.List.Action; })},
              {.field = "Workflow",
               .short_flag = 'w',
               .env_var = "APP_LIST_WORKFLOW",
               .default_value = std::nullopt,
               .required = false,
               .help = "Display content of suffix.action.workflow.yaml file",
               .command = "List",
               .target = TextField([](Options& o) { return &o.List.Workflow; })},
          },
  };
  return kLayout;
}

}  // namespace ciconfig::cli
