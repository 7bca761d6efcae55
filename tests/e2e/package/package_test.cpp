// The Debian package that cpack builds from this build tree, checked as an installer would see it:
// control fields with computed dependencies, the conffile, the files at their Debian paths, the
// unpacked binary, the systemd unit as systemd reads it, and how the unit and the environment file
// behave together.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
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

constexpr char kUnitPath[] = "/lib/systemd/system/ciconfig.service";
constexpr char kEnvironmentPath[] = "/etc/default/ciconfig";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool OnPath(const std::string& program) {
  return Exec({"sh", "-c", "command -v " + program}, {}, seconds(10)).status == 0;
}

// "Key=value" lines of a unit's [Service] section; a key given twice keeps every value.
std::multimap<std::string, std::string> ServiceSettings(const std::string& unit) {
  std::multimap<std::string, std::string> settings;
  std::string section;
  for (const std::string& line : Lines(unit)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    const size_t eq = line.find('=');
    if (section == "[Service]" && eq != std::string::npos) {
      settings.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return settings;
}

// The assignments that an EnvironmentFile= line-by-line reading makes: active "VAR=value"
// lines; commented ones "#VAR=value" are returned separately.
struct EnvironmentFile {
  std::map<std::string, std::string> active;
  std::set<std::string> commented;
};

EnvironmentFile ReadEnvironmentFile(const std::string& text) {
  static const std::regex kActive(R"(^([A-Za-z_][A-Za-z0-9_]*)=(.*)$)");
  static const std::regex kCommented(R"(^#\s*([A-Z_][A-Z0-9_]*)=.*$)");
  EnvironmentFile file;
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    if (std::regex_match(line, m, kActive)) {
      file.active[m[1]] = m[2];
    } else if (std::regex_match(line, m, kCommented)) {
      file.commented.insert(m[1]);
    }
  }
  return file;
}

class PackageTest : public ::testing::Test {
 protected:
  // The package comes from the package_build test that CTest runs first (cpack into
  // CICONFIG_PACKAGE_DIR); each test program unpacks it into its own directory.
  static void SetUpTestSuite() {
    work_ = std::make_unique<TempDir>();
    deb_ = std::string(CICONFIG_PACKAGE_DIR) + "/ciconfig_2.1.0_amd64.deb";
    ASSERT_TRUE(std::ifstream(deb_).good())
        << deb_ << " is missing: run through ctest, whose package_build test makes it";
    const RunResult extract = Exec({"dpkg-deb", "-x", deb_, *work_ / "root"}, {}, seconds(60));
    ASSERT_EQ(extract.status, 0) << extract.err;
    const RunResult control = Exec({"dpkg-deb", "-e", deb_, *work_ / "control"}, {}, seconds(60));
    ASSERT_EQ(control.status, 0) << control.err;
    extracted_ = true;
  }
  static void TearDownTestSuite() { work_.reset(); }

  void SetUp() override {
    if (!extracted_) GTEST_FAIL() << "the package could not be unpacked";
  }

  static std::string Root(const std::string& path) { return *work_ / "root" + path; }
  static std::string Control(const std::string& name) { return *work_ / "control/" + name; }
  static std::string Field(const std::string& name) {
    const RunResult r = Exec({"dpkg-deb", "-f", deb_, name}, {}, seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
  }

  static inline std::unique_ptr<TempDir> work_;
  static inline std::string deb_;
  static inline bool extracted_ = false;
};

TEST_F(PackageTest, ControlFieldsCarryTheVersionAndComputedDependencies) {
  const RunResult info = Exec({"dpkg-deb", "--info", deb_}, {}, seconds(30));
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(Field("Package"), "ciconfig");
  EXPECT_EQ(Field("Version"), "2.1.0");
  const std::string arch = Exec({"dpkg", "--print-architecture"}, {}, seconds(10)).out;
  EXPECT_EQ(Field("Architecture") + "\n", arch);

  // dpkg-shlibdeps names the packages of the linked libraries with their minimum versions.
  const std::string depends = Field("Depends");
  for (const char* library : {"libc6 (>= ", "libstdc++6 (>= ", "libgit2-1.5 (>= ",
                              "libsodium23 (>= ", "libssl3 (>= ", "libcurl4 (>= ", "procps",
                              // libyaml states no minimum version for its symbols.
                              "libyaml-0-2"}) {
    EXPECT_NE(depends.find(library), std::string::npos) << library << " not in " << depends;
  }
  EXPECT_NE(info.out.find("conffiles"), std::string::npos);
}

TEST_F(PackageTest, MarksTheEnvironmentFileAsConffileAndShipsSoundMaintainerScripts) {
  EXPECT_EQ(ReadFile(Control("conffiles")), std::string(kEnvironmentPath) + "\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const RunResult syntax = Exec({"sh", "-n", Control(script)}, {}, seconds(10));
    EXPECT_EQ(syntax.status, 0) << script << ": " << syntax.err;
    EXPECT_EQ(Exec({"test", "-x", Control(script)}, {}, seconds(10)).status, 0) << script;
  }
}

TEST_F(PackageTest, InstallsEachFileAtItsDebianPath) {
  const RunResult contents = Exec({"dpkg-deb", "--contents", deb_}, {}, seconds(30));
  ASSERT_EQ(contents.status, 0) << contents.err;
  // "-rw-r--r-- root/root 2204 2026-01-01 00:00 ./etc/default/ciconfig"
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> directories;
  for (const std::string& line : Lines(contents.out)) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode[0] == '-') files[path.substr(1)] = mode;
    if (mode[0] == 'd') directories[path.substr(1)] = mode;
  }
  const std::map<std::string, std::string> expected = {
      {"/usr/bin/ciconfig", "-rwxr-xr-x"},
      {kUnitPath, "-rw-r--r--"},
      // It may hold the repository's password.
      {kEnvironmentPath, "-rw-------"},
      {"/usr/share/man/man1/ciconfig.1.gz", "-rw-r--r--"},
      {"/usr/share/bash-completion/completions/ciconfig", "-rw-r--r--"},
  };
  EXPECT_EQ(files, expected);
  // The credentials' store and the directory of a known-hosts file.
  EXPECT_EQ(directories["/etc/credstore/"], "drwx------");
  EXPECT_EQ(directories["/etc/ciconfig/"], "drwxr-xr-x");
}

TEST_F(PackageTest, UnpackedBinaryPrintsTheVersion) {
  TempDir tmp;
  const RunResult r =
      Exec({Root("/usr/bin/ciconfig"), "version", "-d", tmp / "clone", "-r", tmp / "remote"},
           {{"APP_DATA_DIR", std::nullopt}, {"APP_REPOSITORY", std::nullopt}}, seconds(30));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2.1.0\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(PackageTest, ShipsTheGeneratedManualPageAndCompletion) {
  const RunResult page =
      Exec({"gzip", "-dc", Root("/usr/share/man/man1/ciconfig.1.gz")}, {}, seconds(30));
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out, ReadFile(CICONFIG_MAN_PAGE));
  EXPECT_EQ(ReadFile(Root("/usr/share/bash-completion/completions/ciconfig")),
            ReadFile(CICONFIG_COMPLETION));
}

TEST_F(PackageTest, EnvironmentFileNamesEveryVariableAndKeepsTheCloneInTheStateDirectory) {
  const EnvironmentFile env = ReadEnvironmentFile(ReadFile(Root(kEnvironmentPath)));
  std::set<std::string> known = {"PLUGIN_DEBUG"};
  for (const cli::OptionSpec& option : cli::AppLayout().options) {
    known.insert(std::string(option.env_var));
  }
  for (const std::string& name : known) {
    EXPECT_TRUE(env.active.contains(name) || env.commented.contains(name)) << name;
  }
  // An active line that is empty would replace a default with the empty text.
  for (const auto& [name, value] : env.active) {
    EXPECT_TRUE(known.contains(name)) << name;
    EXPECT_FALSE(value.empty()) << name;
  }

  const std::multimap<std::string, std::string> unit = ServiceSettings(ReadFile(Root(kUnitPath)));
  ASSERT_EQ(unit.count("StateDirectory"), 1u);
  const std::string state = "/var/lib/" + unit.find("StateDirectory")->second + "/";
  ASSERT_TRUE(env.active.contains("APP_DATA_DIR"));
  EXPECT_EQ(env.active.at("APP_DATA_DIR").rfind(state, 0), 0u)
      << "the clone must lie in the only writable directory " << state;
  EXPECT_EQ(unit.find("EnvironmentFile")->second, kEnvironmentPath);
}

// The hook secret reaches the service as systemd's credential: the unit loads, by its store
// name, the file that the README's recipe writes, under the name that the environment file
// gives; a credential named so may be missing, so the unit starts without it. The package
// makes the store, root's alone.
TEST_F(PackageTest, UnitPassesTheHookSecretAsACredentialOfTheNameTheEnvironmentFileGives) {
  const std::multimap<std::string, std::string> unit = ServiceSettings(ReadFile(Root(kUnitPath)));
  ASSERT_EQ(unit.count("LoadCredential"), 1u);
  EXPECT_EQ(unit.find("LoadCredential")->second, "hook-secret:ciconfig-hook-secret");
  EXPECT_EQ(unit.count("SetCredential"), 0u);
  EXPECT_EQ(unit.find("DynamicUser")->second, "yes");
  EXPECT_NE(ReadFile(Root(kEnvironmentPath)).find("\n#APP_SERVE_HOOK_SECRET_FILE=hook-secret\n"),
            std::string::npos);
  const RunResult contents = Exec({"dpkg-deb", "--contents", deb_}, {}, seconds(30));
  EXPECT_NE(contents.out.find("drwx------ root/root"), std::string::npos) << contents.out;
  EXPECT_NE(contents.out.find(" ./etc/credstore/\n"), std::string::npos) << contents.out;
  const std::string readme = ReadFile(SourceDir() + "/README.md");
  EXPECT_NE(readme.find("> /etc/credstore/ciconfig-hook-secret"), std::string::npos)
      << "the README's recipe writes another file than the unit loads";
}

// Started before the operator has named the repository and the CI server, the service ends
// with a status that the unit does not restart, instead of looping.
TEST_F(PackageTest, UnconfiguredServiceStopsWithAStatusTheUnitDoesNotRestart) {
  const std::multimap<std::string, std::string> unit = ServiceSettings(ReadFile(Root(kUnitPath)));
  ASSERT_EQ(unit.count("ExecStart"), 1u);
  std::istringstream exec(unit.find("ExecStart")->second);
  std::vector<std::string> argv;
  for (std::string word; exec >> word;) argv.push_back(word);
  ASSERT_EQ(argv.at(0), "/usr/bin/ciconfig");
  argv[0] = Root(argv[0]);

  TempDir tmp;
  EnvChanges env;
  for (const cli::OptionSpec& option : cli::AppLayout().options) {
    env[std::string(option.env_var)] = std::nullopt;
  }
  // As systemd runs it: the unit's Environment= first, the environment file over it.
  for (auto [it, end] = unit.equal_range("Environment"); it != end; ++it) {
    std::istringstream assignments(it->second);
    for (std::string assignment; assignments >> assignment;) {
      const size_t eq = assignment.find('=');
      ASSERT_NE(eq, std::string::npos) << assignment;
      env[assignment.substr(0, eq)] = assignment.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : ReadEnvironmentFile(ReadFile(Root(kEnvironmentPath))).active) {
    env[name] = value;
  }
  env["APP_DATA_DIR"] = tmp / "clone";  // never the real state directory
  const RunResult r = Exec(argv, env, seconds(30));
  EXPECT_EQ(r.err, "ciconfig: error: missing flags: --repository=STRING\n");

  std::set<int> not_restarted;
  for (auto [it, end] = unit.equal_range("RestartPreventExitStatus"); it != end; ++it) {
    std::istringstream statuses(it->second);
    for (int status; statuses >> status;) not_restarted.insert(status);
  }
  EXPECT_TRUE(not_restarted.contains(r.status)) << "status " << r.status;
  EXPECT_EQ(unit.find("Restart")->second, "on-failure");
  EXPECT_FALSE(not_restarted.contains(1));
  EXPECT_FALSE(not_restarted.contains(2));
}

// systemd-analyze verify loads the unit from the unpacked package as its root directory, so
// it also checks that ExecStart= names an executable and Documentation= a manual page there.
// Units that the package does not ship (sysinit.target and so on) are absent from that root,
// hence --recursive-errors=no.
TEST_F(PackageTest, SystemdAcceptsTheUnit) {
  if (!OnPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // ExecReload= names /bin/kill of procps, which the package depends on: it is in the root as
  // after an installation.
  MakeDirs(Root("/bin"));
  ASSERT_EQ(Exec({"cp", "/bin/kill", Root("/bin/kill")}, {}, seconds(10)).status, 0);
  const RunResult verify =
      Exec({"systemd-analyze", "verify", "--recursive-errors=no", "--root=" + Root(""),
            "ciconfig.service"},
           {{"MANPATH", Root("/usr/share/man")}, {"SYSTEMD_LOG_LEVEL", "warning"}}, seconds(120));
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.err, "");
}

TEST_F(PackageTest, UnitExposureStaysBelowTwo) {
  if (!OnPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  const RunResult security =
      Exec({"systemd-analyze", "security", "--offline=yes", "--no-pager", Root(kUnitPath)},
           {{"SYSTEMD_COLORS", "0"}}, seconds(120));
  EXPECT_EQ(security.status, 0) << security.err;
  std::smatch m;
  static const std::regex kOverall(R"(Overall exposure level for ciconfig\.service: ([0-9.]+))");
  ASSERT_TRUE(std::regex_search(security.out, m, kOverall)) << security.out << security.err;
  EXPECT_LT(std::stod(m[1]), 2.0) << security.out;
}

}  // namespace
}  // namespace ciconfig::testing
