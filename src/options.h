// The options record: filled once by the command-line parser on the start-up thread, then
// passed by `main` to the chosen command, which passes on what its parts need. Only read
// after parsing; no unit keeps a global copy.
#pragma once

#include <cstdint>
#include <string>

namespace ciconfig {

struct ServeOptions {
  int64_t Port = 0;
  std::string Hostname;
  std::string WoodpeckerURL;
  // host:port of the metrics listener; empty leaves it off.
  std::string MetricsAddress;
  // host:port of the operations listener (metrics, probes, push hook); the new name of
  // MetricsAddress, which still works.
  std::string OpsAddress;
  // The push hook's shared secret, given directly or as a file; the hook is off without one.
  std::string HookSecret;
  std::string HookSecretFile;
  // The other replicas that accepted hooks are passed on to: "name:port" or a list.
  std::string HookPeers;
  // Connections the configuration listener keeps open at once; 0 derives the cap from the
  // descriptor limit, which also bounds a larger value.
  int64_t MaxConnections = 0;
  // Event loops of the configuration listener; 0 runs one per CPU the process may use.
  int64_t Threads = 0;
  // What becomes of the configuration the CI server already has: "replace", "fallback" or
  // "merge".
  std::string RepositoryWorkflows;
  // What a failed pull does: "exit" ends the process, "keep-serving" keeps the workflows in
  // service and tries again at the next cycle.
  std::string OnPullFailure;
  // A YAML file holding the notification step to place instead of the built-in one.
  std::string NotificationStep = {};
};

struct ListOptions {
  std::string Suffix;
  std::string Action;
  std::string Workflow;
  // As the service's option of the same name.
  std::string NotificationStep = {};
};

// The client of a running service's reload route; it reads the service's own variables.
struct ReloadOptions {
  // host:port of the service's operations listener.
  std::string OpsAddress;
  // The push hook's secret, given directly or as a file.
  std::string HookSecret;
  std::string HookSecretFile;
};

struct SyncOptions {};
struct VersionOptions {};

struct CheckOptions {
  // The work tree of the workflow repository.
  std::string Path;
  // "text" or "json".
  std::string Format;
  // Warnings fail the check as errors do.
  bool Strict = false;
  // As the service's option of the same name.
  std::string NotificationStep = {};
};

struct RenderOptions {
  // OWNER/NAME of the repository a request would name.
  std::string Repo;
  std::string Event;
  std::string Path;
  std::string Format;
  // As the service's option of the same name.
  std::string RepositoryWorkflows;
  // A directory whose workflow files stand for the configuration the CI server already has.
  std::string Configuration;
  // As the service's option of the same name.
  std::string NotificationStep = {};
  // A channel of channels.yaml ("default" for the followed branch), or a revision of the
  // clone, whose answer is shown instead of the one the repository's channel gives.
  std::string Channel = {};
  std::string Revision = {};
};

struct DiffOptions {
  // A clone of the workflow repository.
  std::string Path;
  // The revision compared from, and the one compared to; an empty To is the work tree.
  std::string From;
  std::string To;
  // A file of OWNER/NAME lines, whose answers are shown repository by repository.
  std::string Repos;
  std::string Format;
  // Status 1 when anything differs, as git diff --exit-code.
  bool ExitCode = false;
  // As the service's option of the same name.
  std::string NotificationStep = {};
};

struct Options {
  std::string DataDir;
  std::string Repository;
  // How log records are written: "tree" or "json".
  std::string LogFormat;
  ServeOptions Serve;
  ListOptions List;
  SyncOptions Sync;
  VersionOptions Version;
  CheckOptions Check;
  RenderOptions Render;
  DiffOptions Diff;
  ReloadOptions Reload;
};

}  // namespace ciconfig
