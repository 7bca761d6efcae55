#include "diff/diff.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "check/check.h"
#include "cli/parser.h"
#include "common/cpus.h"
#include "common/quote.h"
#include "diff/answers.h"
#include "diff/changed_directories.h"
#include "diff/clone.h"
#include "diff/directory_set.h"
#include "diff/report.h"
#include "reposync/git_support.h"
#include "workflows/cache.h"
#include "workflows/commit_tree.h"
#include "workflows/layout.h"
#include "workflows/notification.h"

namespace ciconfig::diff {
namespace {

using check::CommandOutcome;
using workflows::WalkableDirectory;

// More than any list of repositories holds; a file beyond it is no such list.
constexpr size_t kMaxListSize = 64 << 20;

Result<std::string> ReadList(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("read", path, errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return SystemError("read", path, err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxListSize) {
      ::close(fd);
      return Error("read " + path + ": larger than " + std::to_string(kMaxListSize >> 20) +
                   " MiB, more than a list of repositories holds");
    }
  }
  ::close(fd);
  return text;
}

// One side of the comparison as the service would read it.
struct Side {
  DiffSide names;
  // The workflow tree; null for a commit that has none.
  std::unique_ptr<WalkableDirectory> root;
  // "workflows" is a directory of its own, not a link to one.
  bool plain_root = false;
};

CommandOutcome Usage(const std::string& message) {
  return CommandOutcome{cli::kUsageErrorStatus, "", message};
}
CommandOutcome Failure(const std::string& message) { return CommandOutcome{1, "", message}; }

// The side of the commit `id`, named `name`. Without a workflow tree, `required` makes it a
// failure; otherwise the side has none, as the repository had before its first workflow.
Result<Side> CommitSide(const Clone& clone, const git_oid& id, const std::string& name,
                        const std::string& path, bool required) {
  Side side;
  side.names = DiffSide{name, ""};
  auto tree = workflows::CommitTree::Open(
      clone.repo(), id,
      workflows::CommitTreeOptions{.display_root = workflows::WorkflowRoot(path),
                                   .work_tree_path = clone.work_tree_path()});
  if (!tree.ok()) return tree.error();
  side.names.revision = tree.value().revision().commit;
  auto root = tree.value().OpenRoot();
  if (!root.ok() && (required || !root.error().IsUnreadable())) {
    return root.error().WithPrefix(name + ": the service cannot load its workflow tree: ");
  }
  if (root.ok()) side.root = std::move(root).value();
  side.plain_root =
      tree.value().KindAt("workflows") == workflows::CommitTree::EntryKind::kDirectory;
  return side;
}

// The snapshot of `directories` of the side, read as the service's scan reads it.
Result<std::unique_ptr<workflows::WorkflowSnapshot>> ScanSide(
    const Side& side, const DirectorySet& directories,
    const std::shared_ptr<const workflows::NotificationStep>& step) {
  if (side.root == nullptr || directories.empty()) {
    return workflows::SnapshotBuilder(step).Finish();
  }
  auto scanned =
      workflows::ScanWorkflows(*PartialTree(*side.root, directories), cilogger::Discard(), step);
  if (!scanned.ok()) {
    return scanned.error().WithPrefix(side.names.name +
                                      ": the service cannot load its workflow tree: ");
  }
  return scanned;
}

// The check errors of `directories` of the side.
Result<std::vector<check::Finding>> CheckErrors(
    const Side& side, const DirectorySet& directories,
    const std::shared_ptr<const workflows::NotificationStep>& step) {
  std::vector<check::Finding> errors;
  if (side.root == nullptr || directories.empty()) return errors;
  auto report = check::CheckTree(*PartialTree(*side.root, directories),
                                 UsableCpus().cpus, step);
  if (!report.ok()) return report.error().WithPrefix(side.names.name + ": ");
  for (check::Finding& finding : report.value().findings) {
    if (finding.severity == check::Severity::kError) errors.push_back(std::move(finding));
  }
  return errors;
}

// A finding's message with each run of digits as one "0": a parser's message names where it
// met the fault, which an edit above it moves.
std::string WithoutNumbers(std::string_view message) {
  std::string kept;
  for (size_t i = 0; i < message.size(); ++i) {
    const bool digit = message[i] >= '0' && message[i] <= '9';
    if (!digit) {
      kept += message[i];
    } else if (i == 0 || message[i - 1] < '0' || message[i - 1] > '9') {
      kept += '0';
    }
  }
  return kept;
}

// The errors of `to` that `from` did not have: a finding is the same when its file and its
// message are, wherever in the file it now stands.
std::vector<check::Finding> NewErrors(const std::vector<check::Finding>& from,
                                      std::vector<check::Finding> to) {
  std::set<std::pair<std::string, std::string>> known;
  for (const check::Finding& finding : from) {
    known.emplace(finding.path, WithoutNumbers(finding.message));
  }
  std::vector<check::Finding> added;
  for (check::Finding& finding : to) {
    if (!known.contains({finding.path, WithoutNumbers(finding.message)})) {
      added.push_back(std::move(finding));
    }
  }
  return added;
}

}  // namespace

Result<std::vector<std::string>> ParseRepositoryList(std::string_view text, std::string_view file) {
  std::vector<std::string> repositories;
  std::set<std::string> seen;
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    const size_t slash = line.rfind('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == line.size() ||
        line.find_first_of(" \t") != std::string_view::npos) {
      return Error(std::string(file) + ":" + std::to_string(number) +
                   ": expected OWNER/NAME but got " + Quote(line));
    }
    if (seen.emplace(line).second) repositories.emplace_back(line);
  }
  return repositories;
}

Result<DiffReport> CompareRevisions(const Clone& clone, const DiffOptions& options,
                                    const std::optional<RepositoryList>& repositories,
                                    std::shared_ptr<const workflows::NotificationStep> step) {
  auto from_id = clone.Resolve(options.From);
  if (!from_id.ok()) return from_id.error().WithPrefix("--from: ");
  std::optional<git_oid> to_id;
  if (!options.To.empty()) {
    auto resolved = clone.Resolve(options.To);
    if (!resolved.ok()) return resolved.error().WithPrefix("--to: ");
    to_id = resolved.value();
  }

  auto from = CommitSide(clone, from_id.value(), options.From, options.Path, false);
  if (!from.ok()) return from.error();
  Side to;
  if (to_id) {
    auto side = CommitSide(clone, *to_id, options.To, options.Path, true);
    if (!side.ok()) return side.error();
    to = std::move(side).value();
  } else {
    auto root = check::OpenWorkTree(options.Path);
    if (!root.ok()) return root.error();
    to.names = DiffSide{"the work tree", ""};
    to.root = std::make_unique<workflows::DiskDirectory>(std::move(root).value());
    struct stat info;
    to.plain_root =
        lstat(workflows::WorkflowRoot(options.Path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }

  auto paths = clone.ChangedPaths(from_id.value(), to_id);
  if (!paths.ok()) return paths.error();
  auto changed = ChangedDirectories(paths.value(), from.value().root.get(), *to.root,
                                    from.value().plain_root && to.plain_root);
  if (!changed.ok()) return changed.error().WithPrefix(options.From + ": ");

  auto old_answers = ScanSide(from.value(), changed.value(), step);
  if (!old_answers.ok()) return old_answers.error();
  auto new_answers = ScanSide(to, changed.value(), step);
  if (!new_answers.ok()) return new_answers.error();
  auto changes = CompareAnswers(*old_answers.value(), *new_answers.value());
  if (!changes.ok()) return changes.error();

  const DirectorySet neighbours =
      WithReplyNeighbours(changed.value(), from.value().root.get(), *to.root);
  auto old_errors = CheckErrors(from.value(), neighbours, step);
  if (!old_errors.ok()) return old_errors.error();
  auto new_errors = CheckErrors(to, neighbours, step);
  if (!new_errors.ok()) return new_errors.error();

  DiffReport report;
  report.from = from.value().names;
  report.to = to.names;
  report.directories = std::move(changes).value();
  report.new_errors = NewErrors(old_errors.value(), std::move(new_errors).value());
  if (repositories) {
    report.repositories =
        RepositoryReport{repositories->file, repositories->names.size(),
                         ChangesByRepository(repositories->names, *old_answers.value(),
                                             *new_answers.value(), report.directories)};
  }
  return report;
}

CommandOutcome Diff(const DiffOptions& options) {
  auto step = workflows::StepOfOption(options.NotificationStep);
  if (!step.ok()) return Usage(step.error().message());
  std::optional<RepositoryList> repositories;
  if (!options.Repos.empty()) {
    auto text = ReadList(options.Repos);
    if (!text.ok()) return Usage(text.error().WithPrefix("--repos: ").message());
    auto parsed = ParseRepositoryList(text.value(), options.Repos);
    if (!parsed.ok()) return Usage(parsed.error().WithPrefix("--repos: ").message());
    repositories = RepositoryList{options.Repos, std::move(parsed).value()};
  }
  reposync::EnsureGitStarted();
  // A clone that another user made is read all the same: the command runs nothing that the
  // repository's configuration names (no hooks, no filter programs) and writes nothing, and a
  // pipeline's step meets exactly that, a work tree that the clone step made as another user.
  git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
  auto clone = Clone::Open(options.Path);
  if (!clone.ok()) return Usage(clone.error().message());
  if (options.To.empty()) {
    if (!clone.value().has_work_tree()) {
      return Usage(Quote(options.Path) +
                   " is a repository without a work tree: name the revision to compare with --to");
    }
    if (auto root = check::OpenWorkTree(options.Path); !root.ok()) {
      return Usage(root.error().message());
    }
  }
  auto report = CompareRevisions(clone.value(), options, repositories, std::move(step).value());
  if (!report.ok()) return Failure(report.error().message());
  return CommandOutcome{
      options.ExitCode && report.value().differs() ? 1 : 0,
      options.Format == "json" ? FormatJson(report.value()) : FormatText(report.value()), ""};
}

}  // namespace ciconfig::diff
