// The shell examples of README.md and deploy/README.md, as a reader finds them: each fenced
// `sh` block is listed below with how it is proved. Those that need nothing but this checkout
// run as written, one after another, in a home directory of their own with this tree's
// program as `ciconfig`; the one that talks to a running service runs against a real one, its
// first line (the reader's own address and file) standing for the test's; the others are
// run by another test (named) or need what this machine lacks (a git host, systemd, a
// cluster), and are read by bash and have every `ciconfig` command line they hold parsed by
// the program's own parser. A block that this list does not name fails the test. The deploy
// files are read as YAML, and what they promise (JSON logs, the operations port on loopback)
// is checked.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/layout.h"
#include "cli/parser.h"
#include "ops_support.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

struct Block {
  std::string file;  // relative to the source tree
  int line = 0;      // of its opening fence
  std::string text;  // without the fences and their indentation
  std::string FirstLine() const { return text.substr(0, text.find('\n')); }
};

// The fenced `sh` blocks of `file`, indented ones (in lists) included.
std::vector<Block> ShellBlocks(const std::string& file) {
  std::vector<Block> blocks;
  std::istringstream lines(ReadFile(SourceDir() + "/" + file));
  std::string line;
  int number = 0;
  std::optional<Block> open;
  size_t indent = 0;
  while (std::getline(lines, line)) {
    ++number;
    const size_t first = line.find_first_not_of(' ');
    const std::string trimmed = first == std::string::npos ? "" : line.substr(first);
    if (!open && trimmed == "```sh") {
      open = Block{file, number, ""};
      indent = first;
    } else if (open && trimmed == "```") {
      blocks.push_back(*open);
      open.reset();
    } else if (open) {
      open->text += (line.size() >= indent ? line.substr(indent) : line) + "\n";
    }
  }
  EXPECT_FALSE(open) << file << ": a block opened at line " << (open ? open->line : 0)
                     << " is never closed";
  return blocks;
}

enum class Proof { kRun, kRunAgainstService, kOtherTest, kNotHere };

struct Known {
  std::string file;
  std::string first_line;
  Proof proof;
  std::string how;  // the other test, or what this machine lacks
};

const std::vector<Known>& KnownBlocks() {
  static const std::vector<Known> known = {
      {"README.md",
       "scripts/demo    # install dependencies, build (in build-demo/), and serve the example "
       "workflows",
       Proof::kOtherTest, "ScriptsOrderTest runs both on a clean checkout, in either order"},
      {"README.md", "scripts/setup                     # Debian packages (as root)",
       Proof::kOtherTest, "scripts/test runs setup and configures and builds this very tree"},
      {"README.md",
       "cp -r examples/workflow-repo ~/workflows && git -C ~/workflows init -q -b main",
       Proof::kRun, ""},
      {"README.md",
       "eval \"$(ssh-agent -s)\" && ssh-add ~/.ssh/ciconfig_ed25519     # a deploy key of the "
       "repository",
       Proof::kNotHere,
       "a git host that knows the key; the SSH transport itself is tested against sshd on "
       "loopback (tests/e2e/reposync)"},
      {"README.md", "ciconfig --log-format json sync -d ~/ciconfig-clone -r ~/workflows |",
       Proof::kRun, ""},
      {"README.md", "mkdir -p ~/billing-api/.woodpecker", Proof::kRun, ""},
      {"README.md",
       "(umask 077 && head -c 32 /dev/urandom | base64 > /etc/credstore/ciconfig-hook-secret)",
       Proof::kNotHere,
       "systemd as the service manager; PackageTest checks the unit's credential and "
       "HookSecretCredential the reading of it"},
      {"README.md", "ops=10.0.0.5:9100 secret_file=/etc/credstore/ciconfig-hook-secret",
       Proof::kRunAgainstService, ""},
      {"README.md", "ciconfig diff                                    # the work tree against HEAD",
       Proof::kOtherTest,
       "DiffCommand runs diff on a clone between two commits, against its work tree, with a "
       "list of repositories and in both formats"},
      {"README.md",
       "ciconfig check --strict .                                    # channels.yaml with the "
       "workflows",
       Proof::kOtherTest,
       "ChannelsCheck and ChannelsRender run check and render on a clone with channels; "
       "ChannelService pushes to a channel's branch, moves a tag on and back and pins a commit "
       "on a git daemon, and the service follows each"},
      {"README.md",
       "cmake -S . -B build -DCICONFIG_NOTIFY_IMAGE=registry.example.org/ci/ntfy-notify:latest \\",
       Proof::kOtherTest,
       "every tree of the tests is configured with these two settings, and the step tests "
       "compare the served step with the values the build was given (TEST_NOTIFY_IMAGE)"},
      {"README.md", "cd build && cpack -G DEB    # after building: build/ciconfig_2.1.0_amd64.deb",
       Proof::kOtherTest, "package_build makes the package so, PackageTest checks it"},
      {"README.md",
       "scripts/image    # as root on Debian bookworm: ciconfig:2.1.0 and "
       "build/ciconfig-2.1.0.oci.tar",
       Proof::kOtherTest, "ImageTest builds the image with scripts/image"},
      {"deploy/README.md",
       "scripts/image            # installs podman, runc and mmdebstrap (scripts/setup --image) "
       "first",
       Proof::kOtherTest, "ImageTest builds the image with scripts/image"},
      {"deploy/README.md",
       "podman load -i build/ciconfig-2.1.0.oci.tar       # localhost/ciconfig:2.1.0",
       Proof::kOtherTest, "ImageTest loads the archive with podman; Docker is not here"},
      {"deploy/README.md",
       "(umask 077 && head -c 32 /dev/urandom | base64 > hook-secret) && chown 10001:10001 "
       "hook-secret",
       Proof::kNotHere,
       "a CI server and a git host; ImageTest runs the image with these options and reloads it "
       "with podman exec"},
      {"deploy/README.md",
       "docker run --rm --privileged -v /var/lib/containers -v \"$PWD\":/src -w /src "
       "debian:bookworm \\",
       Proof::kNotHere, "Docker and an image debian:bookworm"},
      {"deploy/README.md", "printf '[safe]\\n\\tdirectory = /srv/workflows\\n' > gitconfig",
       Proof::kNotHere,
       "a repository of another user; ImageTest shows the refusal and this way out"},
      {"deploy/README.md",
       "(umask 077 && head -c 32 /dev/urandom | base64 > deploy/ciconfig-hook-secret)",
       Proof::kNotHere, "Docker compose and the CI server's image"},
      {"deploy/README.md", "kubectl create secret generic ciconfig \\", Proof::kNotHere,
       "a cluster"},
      {"deploy/README.md", "kubectl get pods -l app.kubernetes.io/name=ciconfig -o name |",
       Proof::kNotHere,
       "a cluster; ImageTest runs ciconfig reload in the container as kubectl exec does"},
  };
  return known;
}

std::vector<Block> AllBlocks() {
  std::vector<Block> blocks = ShellBlocks("README.md");
  for (Block& block : ShellBlocks("deploy/README.md")) blocks.push_back(std::move(block));
  return blocks;
}

const Known* Find(const Block& block) {
  for (const Known& known : KnownBlocks()) {
    if (known.file == block.file && known.first_line == block.FirstLine()) return &known;
  }
  return nullptr;
}

// The `ciconfig` command lines of a block, backslash continuations joined: the words after
// the program's name up to the end of the command (a pipe, a list operator, a redirection, a
// comment). The name counts where a command starts (after variable assignments), after "--"
// (kubectl exec POD -- ciconfig ...), and after an engine's "exec CONTAINER" (podman exec
// ciconfig ciconfig ...); elsewhere it is a container's or a Secret's name.
std::vector<std::vector<std::string>> CiconfigCommands(const std::string& text) {
  const std::string joined = std::regex_replace(text, std::regex("\\\\\n"), " ");
  const std::regex assignment("^[A-Za-z_][A-Za-z0-9_]*=.*");
  std::vector<std::vector<std::string>> commands;
  std::istringstream lines(joined);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> before;  // the words of the command so far
    std::vector<std::string> command;
    bool in_command = false;
    auto end_command = [&] {
      if (in_command) commands.push_back(command);
      in_command = false;
      command.clear();
      before.clear();
    };
    for (std::string word; words >> word;) {
      if (word == "|" || word == "&&" || word == ";" || word == "||" || word[0] == '#' ||
          word[0] == '>') {
        end_command();
        if (word[0] == '#') break;
        continue;
      }
      if (in_command) {
        command.push_back(word);
        continue;
      }
      bool starts = false;
      if (word == "ciconfig") {
        const bool first = std::all_of(before.begin(), before.end(), [&](const std::string& w) {
          return std::regex_match(w, assignment);
        });
        const size_t n = before.size();
        starts = first || before.back() == "--" || (n >= 2 && before[n - 2] == "exec");
      }
      if (starts) {
        in_command = true;
        command = {"ciconfig"};
      } else {
        before.push_back(word);
      }
    }
    end_command();
  }
  return commands;
}

// The environment a block runs in: its own home, this tree's program as `ciconfig`, and none
// of the program's variables from the caller.
EnvChanges Sandbox(const TempDir& home, const TempDir& bin) {
  EnvChanges env = {{"HOME", home.path()},
                    {"PATH", bin.path() + ":" + std::string(getenv("PATH"))},
                    {"PLUGIN_DEBUG", std::nullopt},
                    {"NO_COLOR", std::nullopt}};
  for (const cli::OptionSpec& option : cli::AppLayout().options) {
    env[std::string(option.env_var)] = std::nullopt;
  }
  return env;
}

TEST(ReadmeExamplesTest, EveryShellBlockIsProvedOneWayOrAnother) {
  const std::vector<Block> blocks = AllBlocks();
  ASSERT_GT(blocks.size(), 10u);
  for (const Block& block : blocks) {
    const Known* known = Find(block);
    EXPECT_TRUE(known != nullptr) << block.file << ":" << block.line
                                  << ": a shell example that no test proves; list it in "
                                  << __FILE__ << " with how it is proved:\n"
                                  << block.text;
    // Every block is a shell text that bash reads.
    const RunResult syntax = testing::Run({"bash", "-n", "-c", block.text}, {}, seconds(30));
    EXPECT_EQ(syntax.status, 0) << block.file << ":" << block.line << ": " << syntax.err;
  }
  // Each entry of the list still stands for a block.
  for (const Known& known : KnownBlocks()) {
    bool found = false;
    for (const Block& block : blocks) found |= Find(block) == &known;
    EXPECT_TRUE(found) << known.file << ": no block begins with " << known.first_line;
  }
}

// The arguments of each `ciconfig` command line read as the program reads them: flags that
// exist where they stand, values that decode.
TEST(ReadmeExamplesTest, EveryCiconfigCommandLineParses) {
  size_t checked = 0;
  for (const Block& block : AllBlocks()) {
    for (std::vector<std::string> argv : CiconfigCommands(block.text)) {
      for (std::string& word : argv) {
        word = std::regex_replace(word, std::regex("^[\"']|[\"']$"), "");
      }
      argv.push_back("--help");
      Options record;
      const cli::ParseOutcome outcome = cli::Parse(cli::AppLayout(), argv, {}, record);
      std::string shown;
      for (const std::string& word : argv) shown += word + " ";
      EXPECT_TRUE(outcome.finished && outcome.status == 0)
          << block.file << ":" << block.line << ": " << shown << "\n"
          << outcome.err;
      ++checked;
    }
  }
  EXPECT_GE(checked, 10u);
}

class ReadmeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(symlink(BinaryPath().c_str(), (bin_ / "ciconfig").c_str()), 0);
  }
  const Block& BlockNamed(const std::string& first_line) {
    static const std::vector<Block> blocks = AllBlocks();
    for (const Block& block : blocks) {
      if (block.FirstLine() == first_line) return block;
    }
    ADD_FAILURE() << "no block begins with " << first_line;
    static const Block none;
    return none;
  }
  // Runs `text` with bash -e in the sandbox, from the top of the source tree.
  RunResult RunBlock(const std::string& text, const EnvChanges& extra = {}) {
    EnvChanges env = Sandbox(home_, bin_);
    for (const auto& [name, value] : extra) env[name] = value;
    return testing::Run({"bash", "-e", "-o", "pipefail", "-c", text}, env, seconds(120),
                        SourceDir());
  }

  TempDir home_;
  TempDir bin_;
};

TEST_F(ReadmeRun, TheFirstTryRunsAsWritten) {
  for (const Known& known : KnownBlocks()) {
    if (known.proof == Proof::kRun) {
      ASSERT_FALSE(BlockNamed(known.first_line).text.empty());
    }
  }
  const RunResult commands =
      RunBlock(BlockNamed("cp -r examples/workflow-repo ~/workflows && git -C ~/workflows init "
                          "-q -b main")
                   .text);
  ASSERT_EQ(commands.status, 0) << commands.out << commands.err;
  const std::string out = StripColours(commands.out);
  for (const char* shown :
       {"INFO  create directory\n", "\n-api\napi\nci-workflows\nweb\n",
        "      message: \"Workflow 'lint.yml' is failed!\"\n", "\n2.1.0\n",
        "0 errors, 0 warnings in ", "# build.yaml (workflows/-api/push/build.yaml)\n",
        "# lint.yml (workflows/api/push/lint.yml)\n"}) {
    EXPECT_NE(out.find(shown), std::string::npos) << shown << " not in:\n" << out;
  }

  // The log as text, from the JSON form.
  const RunResult logging = RunBlock(
      BlockNamed("ciconfig --log-format json sync -d ~/ciconfig-clone -r ~/workflows |").text);
  ASSERT_EQ(logging.status, 0) << logging.out << logging.err;
  EXPECT_TRUE(std::regex_search(
      logging.out, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO sync local )"
                              R"(workflows with remote\n)")))
      << logging.out;
  EXPECT_NE(logging.out.find(" INFO already up-to-date\n"), std::string::npos) << logging.out;

  // What a repository with its own files gets in merge mode: its lint gives way to the
  // central one of that name.
  const RunResult merge = RunBlock(BlockNamed("mkdir -p ~/billing-api/.woodpecker").text);
  ASSERT_EQ(merge.status, 0) << merge.out << merge.err;
  EXPECT_NE(merge.out.find("# lint.yml (workflows/api/push/lint.yml)\n"), std::string::npos)
      << merge.out;
  EXPECT_EQ(merge.out.find("name: unit"), std::string::npos) << merge.out;
}

TEST_F(ReadmeRun, TheHookAndTheReloadByHandRunAgainstTheService) {
  WorkflowRemote remote;
  remote.Commit({{"workflows/web/push/site.yaml", "steps: [v0]\n"}});
  TempDir data;
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  // As the recipe makes it: base64 of 32 random bytes, with its line end.
  const std::string secret_file = data / "hook-secret";
  WriteFile(secret_file, "q5b0Vb3m2Yk1m2m0RS1J3q7dE8tq2vXb4xvCk9l2cE0=\n");
  const int ops_port = FreePort();
  Service service(data / "clone", remote.path(), key.url(),
                  {{"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port)},
                   {"APP_SERVE_HOOK_SECRET_FILE", secret_file}});
  ASSERT_TRUE(service.WaitReady()) << service.process().out();
  remote.Commit({{"workflows/web/push/site.yaml", "steps: [v1]\n"}});

  std::string text =
      BlockNamed("ops=10.0.0.5:9100 secret_file=/etc/credstore/ciconfig-hook-secret").text;
  text = "ops=127.0.0.1:" + std::to_string(ops_port) + " secret_file=" + secret_file +
         text.substr(text.find('\n'));
  const RunResult run = RunBlock(text);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("HTTP/1.1 202 Accepted\r\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("refresh cycle scheduled\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("reload scheduled\n"), std::string::npos) << run.out;
  EXPECT_TRUE(WaitUntilServed(service.port(), signer, "steps: [v1]")) << service.process().out();
  EXPECT_TRUE(service.process().WaitForOutput("public key has been reloaded", seconds(30)))
      << service.process().out();
  EXPECT_EQ(Metric(ops_port, "ciconfig_hooks_total{outcome=\"accepted\"}"), "1");
  EXPECT_EQ(Metric(ops_port, "ciconfig_reload_requests_total{outcome=\"accepted\"}"), "1");
}

// What the deploy files promise: they are YAML; the image, the compose file and the manifests
// log JSON; the operations port is published on loopback alone.
TEST(DeployFilesTest, LogJsonAndPublishTheOperationsPortOnLoopback) {
  const std::string deploy = SourceDir() + "/deploy/";
  const YAML::Node compose = YAML::LoadFile(deploy + "compose.yaml");
  const YAML::Node service = compose["services"]["ciconfig"];
  ASSERT_TRUE(service.IsMap());
  EXPECT_EQ(service["environment"]["APP_LOG_FORMAT"].as<std::string>(), "json");
  ASSERT_TRUE(service["ports"].IsSequence());
  for (const YAML::Node& port : service["ports"]) {
    EXPECT_EQ(port.as<std::string>().rfind("127.0.0.1:", 0), 0u) << port.as<std::string>();
  }

  size_t documents = 0;
  bool deployment_logs_json = false;
  for (const char* manifest :
       {"deployment.yaml", "service.yaml", "secret.yaml", "kustomization.yaml"}) {
    for (const YAML::Node& document : YAML::LoadAllFromFile(deploy + "kubernetes/" + manifest)) {
      ++documents;
      if (!document["kind"] || document["kind"].as<std::string>() != "Deployment") continue;
      for (const YAML::Node& container : document["spec"]["template"]["spec"]["containers"]) {
        for (const YAML::Node& env : container["env"]) {
          if (env["name"].as<std::string>() == "APP_LOG_FORMAT") {
            deployment_logs_json = env["value"].as<std::string>() == "json";
          }
        }
      }
    }
  }
  EXPECT_EQ(documents, 7u);
  EXPECT_TRUE(deployment_logs_json);
  EXPECT_NE(ReadFile(deploy + "Containerfile").find("APP_LOG_FORMAT=json"), std::string::npos);

  const std::string readme = ReadFile(deploy + "README.md");
  EXPECT_NE(readme.find("-p 127.0.0.1:9100:9100"), std::string::npos);
  EXPECT_EQ(readme.find("-p 9100:9100"), std::string::npos);
  EXPECT_EQ(readme.find("kill -HUP 1"), std::string::npos);
}

}  // namespace
}  // namespace ciconfig::testing
