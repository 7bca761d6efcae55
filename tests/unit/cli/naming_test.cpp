#include "cli/naming.h"

#include <gtest/gtest.h>

#include "cli/layout.h"
#include "cli/suggest.h"

namespace ciconfig::cli {
namespace {

TEST(FlagNameTest, SplitsFieldNamesIntoLowerCaseWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"DataDir", "data-dir"},
      {"WoodpeckerURL", "woodpecker-url"},
      {"Serve", "serve"},
      {"Repository", "repository"},
      {"HTTPServer", "http-server"},
      {"getHTTPResponseCode", "get-http-response-code"},
      {"Port2", "port-2"},
      {"URL", "url"},
      {"a", "a"},
      {"", ""},
  };
  for (const auto& [field, flag] : cases) EXPECT_EQ(FlagName(field), flag) << field;
}

TEST(FlagNameTest, LayoutDerivesEveryFlagAndCommandName) {
  const Layout& layout = AppLayout();
  std::vector<std::string> flags;
  for (const OptionSpec& option : layout.options) flags.push_back(option.LongFlag());
  EXPECT_EQ(flags, (std::vector<std::string>{"--data-dir",
                                             "--repository",
                                             "--log-format",
                                             "--port",
                                             "--hostname",
                                             "--woodpecker-url",
                                             "--metrics-address",
                                             "--ops-address",
                                             "--hook-secret",
                                             "--hook-secret-file",
                                             "--hook-peers",
                                             "--max-connections",
                                             "--threads",
                                             "--repository-workflows",
                                             "--on-pull-failure",
                                             "--suffix",
                                             "--action",
                                             "--workflow",
                                             "--format",
                                             "--strict",
                                             "--repo",
                                             "--event",
                                             "--format",
                                             "--repository-workflows",
                                             "--configuration",
                                             "--channel",
                                             "--revision",
                                             "--from",
                                             "--to",
                                             "--repos",
                                             "--format",
                                             "--exit-code",
                                             "--ops-address",
                                             "--hook-secret",
                                             "--hook-secret-file",
                                             "--notification-step",
                                             "--notification-step",
                                             "--notification-step",
                                             "--notification-step",
                                             "--notification-step"}));

  std::vector<std::string> commands;
  for (const CommandSpec& command : layout.commands) commands.push_back(command.Name());
  EXPECT_EQ(commands, (std::vector<std::string>{"serve", "list", "sync", "version", "check",
                                                "render", "diff", "reload"}));
  std::vector<std::string> arguments;
  for (const ArgumentSpec& argument : layout.arguments) arguments.push_back(argument.Name());
  EXPECT_EQ(arguments, (std::vector<std::string>{"PATH", "PATH", "PATH"}));
}

TEST(EditDistanceTest, CountsEditsUpToTheLimit) {
  struct Case {
    std::string a, b;
    size_t limit, distance;
  };
  const Case cases[] = {
      {"kitten", "sitting", 5, 3},
      {"", "abc", 5, 3},
      {"same", "same", 2, 0},
      {"serv", "serve", 2, 1},
      {"--prot", "--port", 2, 2},
      {"kitten", "sitting", 2, 3},  // beyond the limit: limit + 1
      {std::string(100000, 'x'), "serve", 2, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b, c.limit), c.distance) << c.a.substr(0, 20) << " " << c.b;
  }
}

}  // namespace
}  // namespace ciconfig::cli
