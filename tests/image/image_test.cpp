// The container image as operators run it, with the real engine: built by scripts/image from
// this tree's binary, started by podman with a read-only root, no capabilities and no new
// privileges, as user 10001, on the host's network (loopback only here). It serves a file://
// workflow repository mounted read-only, against a key endpoint of the test; SIGHUP,
// `ciconfig reload` run in the container and the push hook pull new commits; its log is one
// JSON object a line; `podman stop` ends it with status 0; the example workflow's check and
// pull request preview steps run from the same image; and under --cpus it runs as many event
// loops as the limit allows. Needs root and podman (scripts/setup --image).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/cpus.h"
#include "git_servers.h"
#include "ops_support.h"
#include "service_fixture.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

const std::string kTag = "localhost/ciconfig-image-test:latest";

// A podman command line; fails the test when it exits non-zero.
std::string Podman(const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = seconds(120)) {
  std::vector<std::string> argv = {"podman"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult run = testing::Run(argv, {}, timeout);
  EXPECT_EQ(run.status, 0) << "podman " << args[0] << ": " << run.out << run.err;
  return run.out;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A directory that user 10001 in the container may read: everything below it a+rX.
void OpenToAll(const std::string& path) { Shell("chmod -R a+rX " + path); }

// A named container; removed, with its anonymous volumes, however the test ends.
class Container {
 public:
  explicit Container(std::string name) : name_(std::move(name)) {
    testing::Run({"podman", "rm", "--force", "--volumes", "--ignore", name_}, {}, seconds(60));
  }
  ~Container() {
    testing::Run({"podman", "rm", "--force", "--volumes", "--ignore", name_}, {}, seconds(60));
  }
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  const std::string& name() const { return name_; }
  std::string Logs() const { return testing::Run({"podman", "logs", name_}, {}, seconds(30)).out; }

 private:
  std::string name_;
};

// The options operators are told to run the image with. Without the engine's tmpfs on /tmp
// and /run, as under Kubernetes' read-only root: the volume is the one place to write.
const std::vector<std::string> kLockedDown = {"--network=host", "--read-only",
                                              "--read-only-tmpfs=false", "--cap-drop=all",
                                              "--security-opt=no-new-privileges"};

class ImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    setenv("CONTAINERS_CONF", (SourceDir() + "/deploy/containers.conf").c_str(), 1);
    archive_dir_ = new TempDir();
    // A caller may leave descriptors open to the build (a lock that flock holds, a CI
    // runner's): the build runs with 3 to 12 open, so that the first free one is above 9.
    std::vector<int> inherited;
    for (int fd = 3; fd <= 12; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) continue;
      const int opened = open("/dev/null", O_RDONLY);
      if (opened < 0) break;
      if (opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
      inherited.push_back(fd);
    }
    // The build tree's binary spares a second compile; everything else is the release recipe.
    RunResult build =
        testing::Run({SourceDir() + "/scripts/image", "--no-setup", "--binary", BinaryPath(),
                      "--tag", kTag, "--work", archive_dir_->path() + "/work", "--archive",
                      archive_dir_->path() + "/image.oci.tar"},
                     {}, std::chrono::minutes(10));
    for (int fd : inherited) close(fd);
    build_output_ = build.out + build.err;
    built_ = build.status == 0;
  }
  static void TearDownTestSuite() {
    if (geteuid() != 0) return;
    testing::Run({"podman", "rmi", "--force", "--ignore", kTag}, {}, seconds(60));
    delete archive_dir_;
    archive_dir_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the image test runs podman as root";
    ASSERT_TRUE(built_) << build_output_;
  }

  static inline TempDir* archive_dir_ = nullptr;
  static inline bool built_ = false;
  static inline std::string build_output_;
};

TEST_F(ImageTest, HoldsTheServiceAndNothingElseAndLoadsFromItsArchive) {
  EXPECT_EQ(Trimmed(Podman({"image", "inspect", "--format", "{{.Config.User}}", kTag})),
            "10001:10001");
  const long size = std::stol(Podman({"image", "inspect", "--format", "{{.Size}}", kTag}));
  EXPECT_LT(size, 40'000'000);

  // The files: the binary, libraries, certificates and passwd entries, no shell and no package
  // manager. (The state directory is a volume, which an export leaves out; the service's clone
  // into it shows that 10001 may write there.)
  const std::string listing = archive_dir_->path() + "/files.tar";
  {
    Container box("ciconfig-image-test-files");
    Podman({"create", "--name", box.name(), kTag});
    Podman({"export", "--output", listing, box.name()});
  }
  const std::string files = Shell("tar -tvf " + listing);
  for (const char* wanted : {" usr/bin/ciconfig\n", " etc/ssl/certs/ca-certificates.crt\n",
                             " etc/passwd\n", " etc/group\n", "/libgit2.so.", "/libcurl.so.4"}) {
    EXPECT_NE(files.find(wanted), std::string::npos) << wanted;
  }
  for (const char* unwanted : {"bin/sh", "bin/bash", "bin/dash", "bin/busybox", "bin/apt",
                               "bin/dpkg", "usr/share/doc/", "usr/share/man/", "var/lib/dpkg"}) {
    EXPECT_EQ(files.find(unwanted), std::string::npos) << unwanted;
  }
  const std::string extracted = archive_dir_->path() + "/etc";
  Shell("tar -xf " + listing + " -C " + archive_dir_->path() + " etc/passwd etc/group");
  EXPECT_NE(ReadFile(extracted + "/passwd").find("ciconfig:x:10001:10001:"), std::string::npos);
  EXPECT_NE(ReadFile(extracted + "/group").find("ciconfig:x:10001:"), std::string::npos);

  // The archive loads into the store as the same image.
  const std::string id = Trimmed(Podman({"image", "inspect", "--format", "{{.Id}}", kTag}));
  Podman({"rmi", kTag});
  Podman({"load", "--quiet", "--input", archive_dir_->path() + "/image.oci.tar"});
  EXPECT_EQ(Trimmed(Podman({"image", "inspect", "--format", "{{.Id}}", kTag})), id);
}

TEST_F(ImageTest, ServesReloadsOnSighupReloadCommandAndHookAndStopsCleanly) {
  const std::string site = "# nonotify\nsteps:\n  - name: site\n";
  const std::string lint = "# nonotify\nsteps:\n  - name: lint\n";
  WorkflowRemote remote;
  remote.Commit({{"workflows/web/push/site.yaml", site}});
  OpenToAll(remote.path());
  TempDir secrets;
  const std::string hook_secret = "image-test-hook-secret";
  WriteFile(secrets / "secret", hook_secret);
  // The repository belongs to root, not to the service's user: git's ownership check refuses
  // it until the system's git configuration names it safe.
  WriteFile(secrets / "gitconfig", "[safe]\n\tdirectory = /srv/workflows\n");
  OpenToAll(secrets.path());
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  const int port = FreePort();
  const int ops = FreePort();

  {
    Container sync("ciconfig-image-test-sync");
    std::vector<std::string> argv = {"podman", "run", "--name", sync.name()};
    argv.insert(argv.end(), kLockedDown.begin(), kLockedDown.end());
    argv.insert(argv.end(), {"--volume", remote.path() + ":/srv/workflows:ro", "--entrypoint",
                             R"(["/usr/bin/ciconfig","sync","-r","file:///srv/workflows"])", kTag});
    RunResult refused = testing::Run(argv, {}, seconds(120));
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("add it to safe.directory"), std::string::npos) << refused.out;
  }

  Container service("ciconfig-image-test-serve");
  std::vector<std::string> run = {"run", "--detach", "--name", service.name()};
  run.insert(run.end(), kLockedDown.begin(), kLockedDown.end());
  run.insert(run.end(), {"--volume",
                         remote.path() + ":/srv/workflows:ro",
                         "--volume",
                         secrets.path() + ":/etc/ciconfig-hook:ro",
                         "--volume",
                         secrets.path() + "/gitconfig:/etc/gitconfig:ro",
                         "--env",
                         "APP_REPOSITORY=file:///srv/workflows",
                         "--env",
                         "APP_SERVE_WP_URL=" + key.url(),
                         "--env",
                         "APP_SERVE_HOSTNAME=127.0.0.1",
                         "--env",
                         "APP_SERVE_PORT=" + std::to_string(port),
                         "--env",
                         "APP_SERVE_OPS_ADDRESS=127.0.0.1:" + std::to_string(ops),
                         "--env",
                         "APP_SERVE_HOOK_SECRET_FILE=/etc/ciconfig-hook/secret",
                         "--stop-timeout",
                         "15",
                         kTag});
  Podman(run);
  ASSERT_TRUE(WaitUntilServed(port, signer, "site", seconds(60))) << service.Logs();

  const auto signed_reply = SignedPost(port, signer, RequestBody("web", "push"));
  ASSERT_TRUE(signed_reply);
  EXPECT_EQ(signed_reply->status, 200);
  EXPECT_EQ(signed_reply->body,
            "{\"configs\":[{\"name\":\"site.yaml\",\"data\":\"# nonotify\\nsteps:\\n  - name: "
            "site\\n\\n\"}]}\n");
  const auto unsigned_reply =
      HttpRequest(port, "POST", "/ciconfig", {{"Content-Type", "application/json"}},
                  RequestBody("web", "push"));
  ASSERT_TRUE(unsigned_reply);
  EXPECT_EQ(unsigned_reply->status, 401);
  EXPECT_EQ(Trimmed(Podman({"exec", service.name(), "/usr/bin/ciconfig", "version"})), "2.1.0");

  // SIGHUP pulls at once: well inside the five minutes of the timer.
  remote.Commit({{"workflows/web/push/lint.yaml", lint}});
  Podman({"kill", "--signal", "HUP", service.name()});
  EXPECT_TRUE(WaitForMetric(
      ops, "ciconfig_refresh_cycles_total{trigger=\"signal\",outcome=\"updated\"}", "1"))
      << service.Logs();
  EXPECT_TRUE(WaitUntilServed(port, signer, "lint", seconds(30))) << service.Logs();

  // The reload without a signal, as under kubectl exec: the image has no shell and no kill,
  // and its own binary sends POST /reload, signed with the secret the container's variables
  // name.
  remote.Commit({{"workflows/api/push/api.yaml", "# nonotify\nsteps:\n  - name: api\n"}});
  const std::string reload = Podman({"exec", service.name(), "/usr/bin/ciconfig", "reload"});
  EXPECT_NE(reload.find("\"msg\":\"reload scheduled\""), std::string::npos) << reload;
  EXPECT_TRUE(WaitForMetric(
      ops, "ciconfig_refresh_cycles_total{trigger=\"signal\",outcome=\"updated\"}", "2"))
      << service.Logs();
  EXPECT_TRUE(WaitUntilServed(port, signer, "name: api", seconds(30), "api")) << service.Logs();
  EXPECT_EQ(Metric(ops, "ciconfig_reload_requests_total{outcome=\"accepted\"}"), "1");

  // The push hook starts a cycle.
  remote.Commit({{"workflows/web/push/site.yaml", std::nullopt}});
  const std::string push = PushPayload("refs/heads/main");
  const auto hook = PostHook(ops, HubSigned(hook_secret, push), push);
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->status, 202);
  EXPECT_TRUE(WaitForMetric(
      ops, "ciconfig_refresh_cycles_total{trigger=\"hook\",outcome=\"updated\"}", "1"))
      << service.Logs();
  const auto after_hook = SignedPost(port, signer, RequestBody("web", "push"));
  ASSERT_TRUE(after_hook);
  EXPECT_EQ(after_hook->body,
            "{\"configs\":[{\"name\":\"lint.yaml\",\"data\":\"# nonotify\\nsteps:\\n  - name: "
            "lint\\n\\n\"}]}\n");

  // SIGTERM: the service finishes within its ten seconds, before the engine's 15 would end in
  // SIGKILL (status 137).
  Podman({"stop", "--time", "15", service.name()}, seconds(60));
  EXPECT_EQ(Trimmed(Podman({"inspect", "--format", "{{.State.ExitCode}}", service.name()})), "0")
      << service.Logs();
  // The image logs for collectors: every line one JSON object.
  const std::string logs = service.Logs();
  size_t records = 0;
  bool shutdown = false;
  for (size_t at = 0, end; (end = logs.find('\n', at)) != std::string::npos; at = end + 1) {
    boost::system::error_code ec;
    const boost::json::value record = boost::json::parse(logs.substr(at, end - at), ec);
    ASSERT_FALSE(ec) << logs.substr(at, end - at);
    ASSERT_TRUE(record.is_object() && record.as_object().contains("msg"))
        << logs.substr(at, end - at);
    shutdown |= record.as_object().at("msg") == "server has been shutdown";
    ++records;
  }
  EXPECT_GT(records, 10u) << logs;
  EXPECT_TRUE(shutdown) << logs;
}

// Under a CPU limit the service runs one event loop per CPU it may use, not one per CPU of the
// host: the engine's --cpus sets the control group's quota (cpu.cfs_quota_us beside the v1
// controllers of this machine, cpu.max under cgroup v2), rounded up to whole CPUs.
TEST_F(ImageTest, RunsOneEventLoopPerCpuOfItsLimit) {
  WorkflowRemote remote;
  remote.Commit({{"workflows/web/push/site.yaml", "# nonotify\nsteps: []\n"}});
  OpenToAll(remote.path());
  TempDir config;
  WriteFile(config / "gitconfig", "[safe]\n\tdirectory = /srv/workflows\n");
  OpenToAll(config.path());
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  const unsigned host_cpus = AffinityCpus();
  for (const auto& [limit, loops] : {std::pair{"1", 1u}, std::pair{"1.5", 2u}}) {
    SCOPED_TRACE(std::string("--cpus ") + limit);
    if (host_cpus < loops + 1) GTEST_SKIP() << "the host has no more CPUs than the limit";
    const int port = FreePort();
    Container service("ciconfig-image-test-cpus");
    std::vector<std::string> run = {"run", "--detach", "--name", service.name(), "--cpus", limit};
    run.insert(run.end(), kLockedDown.begin(), kLockedDown.end());
    run.insert(run.end(), {"--volume", remote.path() + ":/srv/workflows:ro", "--volume",
                           config.path() + "/gitconfig:/etc/gitconfig:ro", "--env",
                           "APP_REPOSITORY=file:///srv/workflows", "--env",
                           "APP_SERVE_WP_URL=" + key.url(), "--env", "APP_SERVE_HOSTNAME=127.0.0.1",
                           "--env", "APP_SERVE_PORT=" + std::to_string(port), kTag});
    Podman(run);
    ASSERT_TRUE(WaitUntilServed(port, signer, "steps", seconds(60))) << service.Logs();
    // The image logs one JSON object a line: the record of the limits names the loops.
    const std::string log = service.Logs();
    bool reported = false;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
      boost::system::error_code ec;
      const boost::json::value record = boost::json::parse(log.substr(at, end - at), ec);
      if (ec || !record.is_object()) continue;
      const boost::json::object& fields = record.as_object();
      if (fields.if_contains("msg") == nullptr || fields.at("msg") != "connection limits") continue;
      const boost::json::value* count = fields.if_contains("event_loops");
      const boost::json::value* source = fields.if_contains("event_loops_source");
      reported = count != nullptr && count->is_int64() &&
                 count->as_int64() == static_cast<int64_t>(loops) && source != nullptr &&
                 *source == "cgroup";
    }
    EXPECT_TRUE(reported) << log;
    Podman({"stop", "--time", "15", service.name()}, seconds(60));
  }
}

// The entrypoint of a step of the example workflow repository (a file below its workflows),
// as the step states it, each word without its quotes.
std::vector<std::string> ExampleEntrypoint(const std::string& workflow) {
  const std::string step = ReadFile(SourceDir() + "/examples/workflow-repo/workflows/" + workflow);
  std::smatch m;
  if (!std::regex_search(step, m, std::regex(R"(\n\s*entrypoint:\s*\[([^\]]*)\])"))) return {};
  std::vector<std::string> words;
  const std::string list = m[1];
  std::regex word(R"([^,\s]+)");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), word); it != std::sregex_iterator();
       ++it) {
    std::string w = it->str();
    if (w.size() >= 2 && w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
    words.push_back(w);
  }
  return words;
}

// The entrypoint as the engine takes it on its command line: a JSON array.
std::string EntrypointJson(const std::vector<std::string>& words) {
  std::string json = "[";
  for (const std::string& w : words) json += (json.size() > 1 ? ",\"" : "\"") + w + "\"";
  return json + "]";
}

// What the CI server's agent runs for the example's check step: the image with the step's
// entrypoint, no shell, in the cloned work tree of the workflow repository.
TEST_F(ImageTest, ExampleCheckStepRunsFromTheImage) {
  const std::vector<std::string> entrypoint = ExampleEntrypoint("ci-workflows/push/check.yaml");
  ASSERT_FALSE(entrypoint.empty()) << "the example's check step names no entrypoint";
  const std::string json = EntrypointJson(entrypoint);

  TempDir work;
  std::filesystem::copy(SourceDir() + "/examples/workflow-repo", work.path(),
                        std::filesystem::copy_options::recursive);
  OpenToAll(work.path());
  auto check = [&] {
    Container step("ciconfig-image-test-check");
    std::vector<std::string> argv = {"podman", "run", "--name", step.name()};
    argv.insert(argv.end(), kLockedDown.begin(), kLockedDown.end());
    argv.insert(argv.end(),
                {"--volume", work.path() + ":/woodpecker/src/ci-workflows:ro", "--workdir",
                 "/woodpecker/src/ci-workflows", "--entrypoint", json, kTag});
    return testing::Run(argv, {}, seconds(120));
  };
  RunResult passed = check();
  EXPECT_EQ(passed.status, 0) << passed.out << passed.err;

  // The same step fails a change that breaks a workflow.
  WriteFile(work / "workflows/web/push/site.yaml", "steps: [unclosed\n");
  OpenToAll(work.path());
  RunResult failed = check();
  EXPECT_NE(failed.status, 0) << failed.out << failed.err;
  EXPECT_NE((failed.out + failed.err).find("site.yaml"), std::string::npos)
      << failed.out << failed.err;
}

// What the CI server's agent runs for the example's pull request preview: the image with the
// step's entrypoint (the CI server puts the target branch into it), as user 10001 in a work tree
// that the clone step made as root, with the target branch fetched beside the pull request.
TEST_F(ImageTest, ExamplePreviewStepRunsFromTheImage) {
  std::vector<std::string> entrypoint = ExampleEntrypoint("ci-workflows/pull_request/preview.yaml");
  ASSERT_FALSE(entrypoint.empty()) << "the example's preview step names no entrypoint";
  for (std::string& word : entrypoint) {
    const size_t at = word.find("${CI_COMMIT_TARGET_BRANCH}");
    if (at != std::string::npos) word.replace(at, 26, "main");
  }
  const std::string json = EntrypointJson(entrypoint);

  TempDir dir;
  const std::string work = dir / "ci-workflows";
  std::filesystem::copy(SourceDir() + "/examples/workflow-repo", work,
                        std::filesystem::copy_options::recursive);
  Git("init -q -b main " + work);
  Git("-C " + work + " add -A");
  Git("-C " + work + " commit -q -m base");
  Git("-C " + work + " update-ref refs/remotes/origin/main HEAD");
  Git("-C " + work + " checkout -q -b change");
  auto preview = [&] {
    OpenToAll(work);
    Container step("ciconfig-image-test-preview");
    std::vector<std::string> argv = {"podman", "run", "--name", step.name()};
    argv.insert(argv.end(), kLockedDown.begin(), kLockedDown.end());
    argv.insert(argv.end(), {"--volume", work + ":/woodpecker/src/ci-workflows:ro", "--workdir",
                             "/woodpecker/src/ci-workflows", "--entrypoint", json, kTag});
    return testing::Run(argv, {}, seconds(120));
  };

  // A pull request that changes nothing that is served.
  WriteFile(work + "/README.md", "notes\n");
  Git("-C " + work + " add -A");
  Git("-C " + work + " commit -q -m notes");
  RunResult same = preview();
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_NE(same.out.find("no difference"), std::string::npos) << same.out << same.err;

  // One that changes the build of every repository whose name ends in -api.
  const std::string build = work + "/workflows/-api/push/build.yaml";
  WriteFile(build, ReadFile(build) + "      - make race\n");
  Git("-C " + work + " commit -q -am race");
  RunResult changed = preview();
  EXPECT_EQ(changed.status, 1) << changed.out << changed.err;
  EXPECT_NE(changed.out.find("acme/billing-api\n  push: workflows/-api/push\n"), std::string::npos)
      << changed.out << changed.err;
  EXPECT_NE(changed.out.find("\n+      - make race\n"), std::string::npos) << changed.out;
}

}  // namespace
}  // namespace ciconfig::testing
