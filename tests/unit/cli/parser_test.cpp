#include "cli/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/help.h"
#include "cli/layout.h"

namespace ciconfig::cli {
namespace {

const Environment kRequiredEnv = {{"APP_DATA_DIR", "/data"},
                                  {"APP_REPOSITORY", "https://git.example/wf.git"}};

Environment With(Environment env, const Environment& more) {
  for (const auto& [name, value] : more) env[name] = value;
  return env;
}

ParseOutcome ParseArgs(std::vector<std::string> args, const Environment& env, Options& record) {
  args.insert(args.begin(), "/usr/local/bin/ciconfig");
  return Parse(AppLayout(), args, env, record);
}

// The serve command's record with the options that the cases set; the others stay empty.
ServeOptions ServeRecord(int64_t port, std::string hostname, std::string woodpecker_url,
                         std::string metrics_address) {
  ServeOptions serve;
  serve.Port = port;
  serve.Hostname = std::move(hostname);
  serve.WoodpeckerURL = std::move(woodpecker_url);
  serve.MetricsAddress = std::move(metrics_address);
  serve.RepositoryWorkflows = "replace";
  serve.OnPullFailure = "exit";
  return serve;
}

ServeOptions WithRepositoryWorkflows(ServeOptions serve, std::string mode) {
  serve.RepositoryWorkflows = std::move(mode);
  return serve;
}

ServeOptions WithOnPullFailure(ServeOptions serve, std::string policy) {
  serve.OnPullFailure = std::move(policy);
  return serve;
}

ServeOptions WithMaxConnections(ServeOptions serve, int64_t max_connections) {
  serve.MaxConnections = max_connections;
  return serve;
}

Options Record(std::string data_dir, std::string repository, ServeOptions serve,
               ListOptions list = ListOptions{"", "", ""},
               CheckOptions check = CheckOptions{"", "text", false},
               RenderOptions render = RenderOptions{"", "", "", "text", "replace", ""},
               DiffOptions diff = DiffOptions{"", "HEAD", "", "", "text", false}) {
  Options record;
  record.DataDir = std::move(data_dir);
  record.Repository = std::move(repository);
  record.Serve = std::move(serve);
  record.List = std::move(list);
  record.Check = std::move(check);
  record.Render = std::move(render);
  record.Diff = std::move(diff);
  return record;
}

std::string Describe(const Options& o) {
  return "DataDir=" + o.DataDir + " Repository=" + o.Repository +
         " Port=" + std::to_string(o.Serve.Port) + " Hostname=" + o.Serve.Hostname +
         " WoodpeckerURL=" + o.Serve.WoodpeckerURL + " MetricsAddress=" + o.Serve.MetricsAddress +
         " OpsAddress=" + o.Serve.OpsAddress + " HookSecret=" + o.Serve.HookSecret +
         " HookSecretFile=" + o.Serve.HookSecretFile + " HookPeers=" + o.Serve.HookPeers +
         " MaxConnections=" + std::to_string(o.Serve.MaxConnections) + " Suffix=" + o.List.Suffix +
         " Action=" + o.List.Action + " Workflow=" + o.List.Workflow +
         " Check.Path=" + o.Check.Path + " Check.Format=" + o.Check.Format +
         " Strict=" + (o.Check.Strict ? "true" : "false") + " Repo=" + o.Render.Repo +
         " Event=" + o.Render.Event + " Render.Path=" + o.Render.Path +
         " Render.Format=" + o.Render.Format +
         " Serve.RepositoryWorkflows=" + o.Serve.RepositoryWorkflows +
         " OnPullFailure=" + o.Serve.OnPullFailure +
         " Render.RepositoryWorkflows=" + o.Render.RepositoryWorkflows +
         " Configuration=" + o.Render.Configuration + " Diff.Path=" + o.Diff.Path +
         " From=" + o.Diff.From + " To=" + o.Diff.To + " Repos=" + o.Diff.Repos +
         " Diff.Format=" + o.Diff.Format + " ExitCode=" + (o.Diff.ExitCode ? "true" : "false");
}

struct RunCase {
  std::string name;
  std::vector<std::string> args;
  Environment env;
  std::string command;
  Options record;
};

TEST(ParseTest, FillsTheRecordForTheChosenCommand) {
  const std::string kRepo = "https://git.example/wf.git";
  const std::string long_value(100000, 'r');
  const RunCase cases[] = {
      {"flags before and after the command",
       {"--data-dir", "/d", "serve", "-r", "u", "-p", "8080", "-H", "h", "--woodpecker-url=w"},
       {},
       "serve",
       Record("/d", "u", ServeRecord(8080, "h", "w", ""))},
      {"metrics address from the environment, the flag beating it",
       {"serve", "--woodpecker-url", "w", "--metrics-address=[::1]:9100"},
       With(kRequiredEnv, {{"APP_SERVE_METRICS_ADDRESS", "127.0.0.1:9100"}}),
       "serve",
       Record("/data", kRepo, ServeRecord(5000, "0.0.0.0", "w", "[::1]:9100"))},
      {"metrics address from the environment alone",
       {"serve", "--woodpecker-url", "w"},
       With(kRequiredEnv, {{"APP_SERVE_METRICS_ADDRESS", "127.0.0.1:9100"}}),
       "serve",
       Record("/data", kRepo, ServeRecord(5000, "0.0.0.0", "w", "127.0.0.1:9100"))},
      {"connection cap from the environment, the flag beating it",
       {"serve", "--woodpecker-url", "w", "--max-connections", "500"},
       With(kRequiredEnv, {{"APP_SERVE_MAX_CONNECTIONS", "100"}}),
       "serve",
       Record("/data", kRepo, WithMaxConnections(ServeRecord(5000, "0.0.0.0", "w", ""), 500))},
      {"repository workflows from the environment, the flag beating it",
       {"serve", "--woodpecker-url", "w", "--repository-workflows", "merge"},
       With(kRequiredEnv, {{"APP_SERVE_REPOSITORY_WORKFLOWS", "fallback"}}),
       "serve",
       Record("/data", kRepo,
              WithRepositoryWorkflows(ServeRecord(5000, "0.0.0.0", "w", ""), "merge"))},
      {"repository workflows from the environment alone",
       {"serve", "--woodpecker-url", "w"},
       With(kRequiredEnv, {{"APP_SERVE_REPOSITORY_WORKFLOWS", "fallback"}}),
       "serve",
       Record("/data", kRepo,
              WithRepositoryWorkflows(ServeRecord(5000, "0.0.0.0", "w", ""), "fallback"))},
      {"pull failure policy from the environment, the flag beating it",
       {"serve", "--woodpecker-url", "w", "--on-pull-failure=exit"},
       With(kRequiredEnv, {{"APP_SERVE_ON_PULL_FAILURE", "keep-serving"}}),
       "serve",
       Record("/data", kRepo, ServeRecord(5000, "0.0.0.0", "w", ""))},
      {"pull failure policy from the environment alone",
       {"serve", "--woodpecker-url", "w"},
       With(kRequiredEnv, {{"APP_SERVE_ON_PULL_FAILURE", "keep-serving"}}),
       "serve",
       Record("/data", kRepo,
              WithOnPullFailure(ServeRecord(5000, "0.0.0.0", "w", ""), "keep-serving"))},
      {"connection cap from the environment alone",
       {"serve", "--woodpecker-url", "w"},
       With(kRequiredEnv, {{"APP_SERVE_MAX_CONNECTIONS", "100"}}),
       "serve",
       Record("/data", kRepo, WithMaxConnections(ServeRecord(5000, "0.0.0.0", "w", ""), 100))},
      {"defaults when neither flag nor environment",
       {"serve", "--woodpecker-url", "w"},
       kRequiredEnv,
       "serve",
       Record("/data", kRepo, ServeRecord(5000, "0.0.0.0", "w", ""))},
      {"environment beats default",
       {"serve"},
       With(kRequiredEnv, {{"APP_SERVE_PORT", "6000"}, {"APP_SERVE_WP_URL", "w"}}),
       "serve",
       Record("/data", kRepo, ServeRecord(6000, "0.0.0.0", "w", ""))},
      {"empty environment value beats default",
       {"serve", "--woodpecker-url", "w"},
       With(kRequiredEnv, {{"APP_SERVE_HOSTNAME", ""}}),
       "serve",
       Record("/data", kRepo, ServeRecord(5000, "", "w", ""))},
      {"flag beats environment",
       {"-d", "/flag", "serve", "--port=7000"},
       {{"APP_DATA_DIR", "/env"},
        {"APP_REPOSITORY", "r"},
        {"APP_SERVE_PORT", "6000"},
        {"APP_SERVE_WP_URL", "w"}},
       "serve",
       Record("/flag", "r", ServeRecord(7000, "0.0.0.0", "w", ""))},
      {"empty environment values satisfy the required check",
       {"version"},
       {{"APP_DATA_DIR", ""}, {"APP_REPOSITORY", ""}},
       "version",
       Record("", "", ServeRecord(5000, "0.0.0.0", "", ""))},
      {"environment is read for options of every command",
       {"sync"},
       With(kRequiredEnv,
            {{"APP_SERVE_PORT", "6000"}, {"APP_SERVE_WP_URL", "w"}, {"APP_LIST_ACTION", "push"}}),
       "sync",
       Record("/data", kRepo, ServeRecord(6000, "0.0.0.0", "w", ""), {"", "push", ""})},
      {"undecodable value of a command not chosen leaves zero",
       {"list", "-s", "prod"},
       With(kRequiredEnv, {{"APP_SERVE_PORT", "abc"}}),
       "list",
       Record("/data", kRepo, ServeRecord(0, "0.0.0.0", "", ""), {"prod", "", ""})},
      {"list flags long and short",
       {"list", "-s", "x", "--action=push", "-w", "build.yaml"},
       kRequiredEnv,
       "list",
       Record("/data", kRepo, ServeRecord(5000, "0.0.0.0", "", ""), {"x", "push", "build.yaml"})},
      {"double dash ends the flags",
       {"--", "version"},
       kRequiredEnv,
       "version",
       Record("/data", kRepo, ServeRecord(5000, "0.0.0.0", "", ""))},
      {"values are taken verbatim",
       {"--data-dir", "--help", "--repository=a=b", "list", "-s", "-", "-a", ""},
       {},
       "list",
       Record("--help", "a=b", ServeRecord(5000, "0.0.0.0", "", ""), {"-", "", ""})},
      {"the last flag wins and a sign is accepted",
       {"serve", "--woodpecker-url", "w", "-p", "1", "--port=-2"},
       kRequiredEnv,
       "serve",
       Record("/data", kRepo, ServeRecord(-2, "0.0.0.0", "w", ""))},
      {"largest port value",
       {"serve", "--woodpecker-url", "w", "-p", "+9223372036854775807"},
       kRequiredEnv,
       "serve",
       Record("/data", kRepo, ServeRecord(INT64_MAX, "0.0.0.0", "w", ""))},
      {"check needs neither the data directory nor the repository",
       {"check"},
       {},
       "check",
       Record("", "", ServeRecord(5000, "0.0.0.0", "", ""), {"", "", ""}, {".", "text", false})},
      {"check with its path, format and strict flag",
       {"check", "--strict", "/w", "--format", "json"},
       {},
       "check",
       Record("", "", ServeRecord(5000, "0.0.0.0", "", ""), {"", "", ""}, {"/w", "json", true})},
      {"a truth-value flag spelt out, after a double dash the path",
       {"check", "--strict=false", "--", "--strict"},
       {{"APP_CHECK_STRICT", "true"}, {"APP_CHECK_FORMAT", "json"}},
       "check",
       Record("", "", ServeRecord(5000, "0.0.0.0", "", ""), {"", "", ""},
              {"--strict", "json", false})},
      {"truth value from the environment",
       {"check"},
       {{"APP_CHECK_STRICT", "1"}},
       "check",
       Record("", "", ServeRecord(5000, "0.0.0.0", "", ""), {"", "", ""}, {".", "text", true})},
      {"render with its required flags",
       {"render", "--repo", "o/n", "--event=push", "wt"},
       {},
       "render",
       Record("", "", ServeRecord(5000, "0.0.0.0", "", ""), {"", "", ""}, {"", "text", false},
              {"o/n", "push", "wt", "text", "replace", ""})},
      {"render with a mode from the environment and a configuration directory",
       {"render", "--repo", "o/n", "--event=push", "--configuration", ".woodpecker"},
       {{"APP_RENDER_REPOSITORY_WORKFLOWS", "merge"}},
       "render",
       Record("", "", ServeRecord(5000, "0.0.0.0", "", ""), {"", "", ""}, {"", "text", false},
              {"o/n", "push", ".", "text", "merge", ".woodpecker"})},
      {"diff with its defaults: HEAD against the work tree of the current directory",
       {"diff"},
       {},
       "diff",
       Record("", "", ServeRecord(5000, "0.0.0.0", "", ""), {"", "", ""}, {"", "text", false},
              {"", "", "", "text", "replace", ""}, {".", "HEAD", "", "", "text", false})},
      {"diff with its flags, the environment beaten by them",
       {"diff", "--from", "origin/main", "--to=v2", "--repos", "repos.txt", "--exit-code",
        "--format", "json", "/clone"},
       {{"APP_DIFF_FROM", "v1"}, {"APP_DIFF_FORMAT", "text"}, {"APP_DIFF_EXIT_CODE", "false"}},
       "diff",
       Record("", "", ServeRecord(5000, "0.0.0.0", "", ""), {"", "", ""}, {"", "text", false},
              {"", "", "", "text", "replace", ""},
              {"/clone", "origin/main", "v2", "repos.txt", "json", true})},
      {"bytes and long values pass through unchanged",
       {"-d", "\xff\xfe\n", "-r", long_value, "version"},
       {},
       "version",
       Record("\xff\xfe\n", long_value, ServeRecord(5000, "0.0.0.0", "", ""))},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    Options record;
    const ParseOutcome outcome = ParseArgs(c.args, c.env, record);
    EXPECT_FALSE(outcome.finished);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.command, c.command);
    EXPECT_EQ(Describe(record), Describe(c.record));
  }
}

struct FailureCase {
  std::string name;
  std::vector<std::string> args;
  Environment env;
  int status;
  std::string err;
};

TEST(ParseTest, ReportsTheFirstFailureWithItsStatus) {
  const std::string kMissingTop =
      "ciconfig: error: missing flags: --data-dir=STRING, --repository=STRING\n";
  const std::string kNoCommand =
      "ciconfig: error: expected one of \"serve\", \"list\", \"sync\", \"version\", "
      "\"check\", \"render\", \"diff\", \"reload\"\n";
  const FailureCase cases[] = {
      // The top-level options are looked at before the command.
      {"nothing given", {}, {}, 80, kMissingTop},
      {"no command", {}, kRequiredEnv, 80, kNoCommand},
      {"version needs the top-level options", {"version"}, {}, 80, kMissingTop},
      {"one top-level option missing",
       {"version"},
       {{"APP_DATA_DIR", "/d"}},
       80,
       "ciconfig: error: missing flags: --repository=STRING\n"},
      {"serve needs the CI server address",
       {"serve"},
       kRequiredEnv,
       80,
       "ciconfig: error: missing flags: --woodpecker-url=STRING\n"},
      {"top-level options are checked before the command's", {"serve"}, {}, 80, kMissingTop},
      {"unknown flag with one suggestion",
       {"serve", "--prot", "1"},
       {},
       80,
       "ciconfig: error: unknown flag --prot, did you mean \"--port\"?\n"},
      {"prefix suggestion",
       {"--dat"},
       {},
       80,
       "ciconfig: error: unknown flag --dat, did you mean \"--data-dir\"?\n"},
      {"command flag before the command",
       {"--port", "1", "serve"},
       {},
       80,
       "ciconfig: error: unknown flag --port\n"},
      {"unknown short flag with several suggestions",
       {"-x"},
       {},
       80,
       "ciconfig: error: unknown flag -x, did you mean one of \"-h\", \"-d\", \"-r\"?\n"},
      {"-H before serve is unknown",
       {"-H", "h", "serve"},
       {},
       80,
       "ciconfig: error: unknown flag -H, did you mean one of \"-h\", \"-d\", \"-r\"?\n"},
      {"short flag with an equals sign",
       {"serve", "-p=8080"},
       {},
       80,
       "ciconfig: error: unknown flag -p=8080\n"},
      {"misspelt command",
       {"serv"},
       {},
       80,
       "ciconfig: error: unexpected argument serv, did you mean \"serve\"?\n"},
      {"command prefix",
       {"s"},
       {},
       80,
       "ciconfig: error: unexpected argument s, did you mean one of \"serve\", \"sync\"?\n"},
      {"surplus argument",
       {"version", "extra"},
       kRequiredEnv,
       80,
       "ciconfig: error: unexpected argument extra\n"},
      {"a second command is surplus",
       {"list", "sync"},
       kRequiredEnv,
       80,
       "ciconfig: error: unexpected argument sync\n"},
      {"bare dash", {"-"}, {}, 80, "ciconfig: error: unexpected argument -\n"},
      {"port that is not an integer",
       {"serve", "--port", "abc"},
       {},
       80,
       "ciconfig: error: --port: expected a valid 64 bit int but got \"abc\"\n"},
      {"port out of range",
       {"serve", "-p", "9223372036854775808"},
       {},
       80,
       "ciconfig: error: --port: expected a valid 64 bit int but got "
       "\"9223372036854775808\"\n"},
      {"empty port",
       {"serve", "--port="},
       {},
       80,
       "ciconfig: error: --port: expected a valid 64 bit int but got \"\"\n"},
      {"port value is quoted",
       {"serve", "--port", "1 \"a\"\\"},
       {},
       80,
       "ciconfig: error: --port: expected a valid 64 bit int but got \"1 \\\"a\\\"\\\\\"\n"},
      {"flag without its value",
       {"version", "-d"},
       {},
       80,
       "ciconfig: error: --data-dir: expected a value\n"},
      {"help takes no value",
       {"--help=yes"},
       {},
       80,
       "ciconfig: error: --help: does not take a value\n"},
      {"reading errors come before help",
       {"--help", "--bogus"},
       {},
       80,
       "ciconfig: error: unknown flag --bogus\n"},
      {"undecodable environment value of the chosen command, even with the flag",
       {"serve", "--port", "1", "--woodpecker-url", "w"},
       With(kRequiredEnv, {{"APP_SERVE_PORT", "abc"}}),
       1,
       "ciconfig: error: --port: expected a valid 64 bit int but got \"abc\" "
       "(from envar APP_SERVE_PORT=\"abc\")\n"},
      {"environment errors come before missing flags",
       {"serve"},
       {{"APP_SERVE_PORT", "1\n"}},
       1,
       "ciconfig: error: --port: expected a valid 64 bit int but got \"1\\n\" "
       "(from envar APP_SERVE_PORT=\"1\\n\")\n"},
      {"empty environment port does not decode",
       {"serve"},
       With(kRequiredEnv, {{"APP_SERVE_PORT", ""}}),
       1,
       "ciconfig: error: --port: expected a valid 64 bit int but got \"\" "
       "(from envar APP_SERVE_PORT=\"\")\n"},
      {"render needs the repository and the event",
       {"render"},
       {},
       80,
       "ciconfig: error: missing flags: --event=STRING, --repo=STRING\n"},
      {"a second path is surplus",
       {"check", "a", "b"},
       {},
       80,
       "ciconfig: error: unexpected argument b\n"},
      {"a path before the command is no command",
       {"/w", "check"},
       {},
       80,
       "ciconfig: error: unexpected argument /w\n"},
      {"format outside its choices",
       {"check", "--format=xml"},
       {},
       80,
       "ciconfig: error: --format: expected one of \"text\", \"json\" but got \"xml\"\n"},
      {"pull failure policy outside its choices",
       {"serve", "--woodpecker-url", "w", "--on-pull-failure", "retry"},
       kRequiredEnv,
       80,
       "ciconfig: error: --on-pull-failure: expected one of \"exit\", \"keep-serving\" but got "
       "\"retry\"\n"},
      {"pull failure policy in the environment outside its choices",
       {"serve", "--woodpecker-url", "w"},
       With(kRequiredEnv, {{"APP_SERVE_ON_PULL_FAILURE", "Keep-Serving"}}),
       1,
       "ciconfig: error: --on-pull-failure: expected one of \"exit\", \"keep-serving\" but got "
       "\"Keep-Serving\" (from envar APP_SERVE_ON_PULL_FAILURE=\"Keep-Serving\")\n"},
      {"truth value that does not decode",
       {"check", "--strict=yes"},
       {},
       80,
       "ciconfig: error: --strict: expected true or false but got \"yes\"\n"},
      {"undecodable truth value in the environment",
       {"check"},
       {{"APP_CHECK_STRICT", "yes"}},
       1,
       "ciconfig: error: --strict: expected true or false but got \"yes\" "
       "(from envar APP_CHECK_STRICT=\"yes\")\n"},
      {"a flag of check is unknown to render",
       {"render", "--strict"},
       {},
       80,
       "ciconfig: error: unknown flag --strict\n"},
      {"further lines of a message are indented",
       {"a\nb"},
       {},
       80,
       "ciconfig: error: unexpected argument a\n                 b\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Options record = Record("keep", "keep", ServeRecord(1, "keep", "keep", ""));
    const ParseOutcome outcome = ParseArgs(c.args, c.env, record);
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(Describe(record),
              Describe(Record("keep", "keep", ServeRecord(1, "keep", "keep", ""))));
  }
}

TEST(ParseTest, HelpComesBeforeEnvironmentAndRequiredChecks) {
  struct HelpCase {
    std::vector<std::string> args;
    const CommandSpec* command;
  };
  const Layout& layout = AppLayout();
  const HelpCase cases[] = {
      {{"--help"}, nullptr},
      {{"-h"}, nullptr},
      {{"serve", "-h"}, &layout.commands[0]},
      {{"-h", "list"}, &layout.commands[1]},
      {{"serve", "--port", "1", "--help"}, &layout.commands[0]},
  };
  for (const HelpCase& c : cases) {
    SCOPED_TRACE(c.args.front());
    Options record;
    const ParseOutcome outcome = ParseArgs(c.args, {{"APP_SERVE_PORT", "abc"}}, record);
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, HelpText(layout, "ciconfig", c.command));
  }
}

TEST(ParseTest, NeverFailsUnreportedOnOddArguments) {
  const std::vector<std::string> odd = {"",
                                        "=",
                                        "--=",
                                        "--",
                                        "---",
                                        "-",
                                        "--data-dir=",
                                        "-=",
                                        "\xff",
                                        "-\xff",
                                        std::string(1, '\0'),
                                        std::string(200000, '-')};
  for (const std::string& first : odd) {
    for (const std::string& second : odd) {
      Options record;
      const ParseOutcome outcome = ParseArgs({first, second}, kRequiredEnv, record);
      ASSERT_TRUE(outcome.finished);
      EXPECT_EQ(outcome.status, 80);
      EXPECT_TRUE(outcome.err.starts_with("ciconfig: error: ")) << outcome.err.substr(0, 80);
      EXPECT_TRUE(outcome.err.ends_with("\n"));
    }
  }
}

TEST(ParseTest, NamesTheProgramByTheLastElementOfItsPath) {
  Options record;
  EXPECT_EQ(Parse(AppLayout(), {"/opt/x/ci-dev", "-x"}, {}, record).err.substr(0, 19),
            "ci-dev: error: unkn");
  EXPECT_EQ(Parse(AppLayout(), {"ci-dev", "-h"}, {}, record).out.substr(0, 14), "Usage: ci-dev ");
  // Without a usable argv[0] the layout's own name stands in.
  EXPECT_EQ(Parse(AppLayout(), {}, {}, record).err.substr(0, 17), "ciconfig: error: ");
  EXPECT_EQ(Parse(AppLayout(), {"/usr/bin/"}, {}, record).err.substr(0, 17), "ciconfig: error: ");
  // The indent counts displayed characters, not bytes.
  EXPECT_EQ(ErrorLine("\xc3\xa9", "a\nb"), "\xc3\xa9: error: a\n          b\n");
}

// A layout of its own shows that names, placeholders, required options, positional arguments,
// truth-value flags, choices, sorting and help texts all come from the table.
TEST(ParseTest, DerivesEverythingFromTheLayout) {
  const Layout layout{
      .program = "prog",
      .help_flag = {},
      .commands = {{.field = "RunAll", .help = "Runs everything"},
                   {.field = "Tidy", .help = "Tidies up", .standalone = true}},
      .options =
          {
              {.field = "Zeta",
               .short_flag = 'z',
               .env_var = "T_ZETA",
               .default_value = std::nullopt,
               .required = true,
               .help = "Last letter",
               .command = "",
               .target = TextField([](Options& o) { return &o.DataDir; }),
               .choices = {}},
              {.field = "Alpha",
               .short_flag = '\0',
               .env_var = "T_ALPHA",
               .default_value = std::nullopt,
               .required = true,
               .help = "First letter",
               .command = "",
               .target = TextField([](Options& o) { return &o.Repository; }),
               .choices = {}},
              {.field = "HTTPServer",
               .short_flag = '\0',
               .env_var = "T_SERVER",
               .default_value = "a\"b",
               .required = false,
               .help = "Server to use.",
               .command = "RunAll",
               .target = TextField([](Options& o) { return &o.List.Suffix; }),
               .choices = {}},
              {.field = "DryRun",
               .short_flag = 'n',
               .env_var = "T_DRY_RUN",
               .default_value = std::nullopt,
               .required = false,
               .help = "Change nothing",
               .command = "Tidy",
               .target = BoolField([](Options& o) { return &o.Check.Strict; }),
               .choices = {}},
              {.field = "Mode",
               .short_flag = '\0',
               .env_var = "T_MODE",
               .default_value = "fast",
               .required = false,
               .help = "How",
               .command = "Tidy",
               .target = TextField([](Options& o) { return &o.List.Workflow; }),
               .choices = {"fast", "slow"}},
          },
      .arguments = {{.field = "Where",
                     .help = "Place to tidy",
                     .command = "Tidy",
                     .default_value = "here",
                     .target = [](Options& o) { return &o.List.Action; }}},
  };
  Options record;
  EXPECT_EQ(Parse(layout, {"prog", "run-all"}, {}, record).err,
            "prog: error: missing flags: --alpha=STRING, --zeta=STRING\n");

  const ParseOutcome ran = Parse(layout, {"prog", "run-all", "-z", "z", "--http-server", "s"},
                                 {{"T_ALPHA", "a"}}, record);
  EXPECT_FALSE(ran.finished);
  EXPECT_EQ(ran.command, "run-all");
  EXPECT_EQ(record.DataDir + record.Repository + record.List.Suffix, "zas");

  // Tidy requires none of the top-level options; its argument and flags fill the record.
  const ParseOutcome tidy =
      Parse(layout, {"prog", "tidy", "-n", "there", "--mode", "slow"}, {}, record);
  EXPECT_FALSE(tidy.finished) << tidy.err;
  EXPECT_EQ(record.List.Action + " " + record.List.Workflow, "there slow");
  EXPECT_TRUE(record.Check.Strict);
  EXPECT_FALSE(Parse(layout, {"prog", "tidy"}, {{"T_DRY_RUN", "false"}}, record).finished);
  EXPECT_EQ(record.List.Action + " " + record.List.Workflow, "here fast");
  EXPECT_FALSE(record.Check.Strict);
  EXPECT_EQ(Parse(layout, {"prog", "tidy", "--mode=medium"}, {}, record).err,
            "prog: error: --mode: expected one of \"fast\", \"slow\" but got \"medium\"\n");
  EXPECT_EQ(Parse(layout, {"prog", "tidy", "a", "b"}, {}, record).err,
            "prog: error: unexpected argument b\n");

  EXPECT_EQ(Parse(layout, {"prog", "run-all", "-h"}, {}, record).out,
            "Usage: prog run-all --zeta=STRING --alpha=STRING [flags]\n"
            "\n"
            "Runs everything\n"
            "\n"
            "Flags:\n"
            "  -h, --help                  Show context-sensitive help.\n"
            "  -z, --zeta=STRING           Last letter ($T_ZETA)\n"
            "      --alpha=STRING          First letter ($T_ALPHA)\n"
            "      --http-server=\"a\\\"b\"    Server to use ($T_SERVER).\n");
  EXPECT_EQ(Parse(layout, {"prog", "tidy", "-h"}, {}, record).out,
            "Usage: prog tidy [WHERE] [flags]\n"
            "\n"
            "Tidies up\n"
            "\n"
            "Arguments:\n"
            "  [WHERE]    Place to tidy (default \"here\")\n"
            "\n"
            "Flags:\n"
            "  -h, --help            Show context-sensitive help.\n"
            "  -z, --zeta=STRING     Last letter ($T_ZETA)\n"
            "      --alpha=STRING    First letter ($T_ALPHA)\n"
            "  -n, --dry-run         Change nothing ($T_DRY_RUN)\n"
            "      --mode=\"fast\"     How ($T_MODE)\n");
}

}  // namespace
}  // namespace ciconfig::cli
