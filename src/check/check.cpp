#include "check/check.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "check/channels_check.h"
#include "check/events.h"
#include "check/yaml_text.h"
#include "cli/parser.h"
#include "common/ascii.h"
#include "common/cpus.h"
#include "common/quote.h"
#include "workflows/notification.h"
#include "workflows/placement.h"
#include "workflows/selection.h"
#include "workflows/walk.h"

namespace ciconfig::check {
namespace {

using workflows::DirEntry;

// A workflow file that the service would serve, as read.
struct ServedFile {
  std::string suffix;
  std::string action;
  std::string name;
  std::string content;
};

std::string PathOf(std::string_view suffix, std::string_view action = {},
                   std::string_view name = {}) {
  std::string path = "workflows";
  for (const std::string_view part : {suffix, action, name}) {
    if (part.empty()) continue;
    path += '/';
    path += part;
  }
  return path;
}

// Endings that editors, merges and copies leave behind a file's own name.
constexpr std::string_view kBackupEndings[] = {"~",    ".bak", ".orig", ".old",
                                               ".swp", ".rej", ".tmp"};

// The ending that keeps a file named like a workflow from being served, when its name would be a
// workflow's in other letter case or without a backup ending: ".YAML", ".yaml.bak".
std::optional<std::string> MisnamedEnding(std::string_view name) {
  const std::string lower = ascii::ToLower(name);
  if (workflows::IsWorkflowFileName(lower)) {
    return std::string(name.substr(name.rfind('.')));
  }
  for (const std::string_view backup : kBackupEndings) {
    if (!lower.ends_with(backup)) continue;
    const std::string_view rest = std::string_view(lower).substr(0, lower.size() - backup.size());
    if (!workflows::IsWorkflowFileName(rest)) continue;
    return std::string(name.substr(rest.rfind('.')));
  }
  return std::nullopt;
}

// "did you mean "push"?" for a name that is an event in other letter case or with "-" for "_".
std::string EventHint(std::string_view action) {
  std::string normal = ascii::ToLower(action);
  std::replace(normal.begin(), normal.end(), '-', '_');
  for (const std::string_view event : kPipelineEvents) {
    if (normal == event) return " (did you mean " + Quote(event) + "?)";
  }
  std::string events;
  for (const std::string_view event : kPipelineEvents) {
    events += (events.empty() ? "" : ", ") + std::string(event);
  }
  return " (" + events + ")";
}

// Collects what the walk meets: layout findings at once, the served files for later.
class CheckVisitor final : public workflows::TreeVisitor {
 public:
  void Enter(const std::string& suffix, const std::string& action) override {
    if (action.empty()) {
      suffix_index_ = directories_.size();
      directories_.push_back(Directory{PathOf(suffix), true, false});
      return;
    }
    directories_[suffix_index_].holds = true;
    action_index_ = directories_.size();
    directories_.push_back(Directory{PathOf(suffix, action), false, false});
    if (std::find(kPipelineEvents.begin(), kPipelineEvents.end(), action) ==
        kPipelineEvents.end()) {
      Warn(PathOf(suffix, action), "action directory " + Quote(action) +
                                       " is none of the CI server's events, so no pipeline "
                                       "selects it" +
                                       EventHint(action));
    }
  }

  void Skip(const std::string& suffix, const std::string& action, const DirEntry& entry) override {
    const std::string path = PathOf(suffix, action, entry.name);
    if (action.empty()) {
      SkipAboveActions(suffix, entry, path);
      return;
    }
    if (entry.is_directory || entry.links_to_directory) return;
    if (const std::optional<std::string> ending = MisnamedEnding(entry.name)) {
      Warn(path, "not served: the name ends in " + Quote(*ending) +
                     ", and only names ending in \".yaml\" or \".yml\" are served");
    }
  }

  Error Workflow(const std::string& suffix, const std::string& action, const std::string& name,
                 Result<std::string> content) override {
    directories_[action_index_].holds = true;
    if (!content.ok() && content.error().IsOutsideWorkTree()) {
      Fail(PathOf(suffix, action, name),
           "symbolic link leads out of the work tree or into its .git directory: the service "
           "does not serve it");
    } else if (!content.ok() && content.error().IsUnreadable()) {
      Fail(PathOf(suffix, action, name),
           "cannot be read, so the service skips it: " + content.error().message());
    } else if (!content.ok()) {
      Fail(PathOf(suffix, action, name), "cannot be read: " + content.error().message());
    } else {
      served_.push_back(ServedFile{suffix, action, name, std::move(content).value()});
    }
    return Error();
  }

  Error Unlisted(const std::string& suffix, const std::string& action,
                 const Error& error) override {
    // The suffix directory holds something, even if what is unknown.
    if (!action.empty()) directories_[suffix_index_].holds = true;
    Fail(PathOf(suffix, action),
         (error.IsUnreadable() ? "cannot be listed, so the service skips it and all it holds: "
                               : "cannot be listed: ") +
             error.message());
    return Error();
  }

  // The findings of the walk and of empty directories; the served files.
  std::vector<Finding> TakeFindings() {
    for (const Directory& directory : directories_) {
      if (directory.holds) continue;
      Warn(directory.path, directory.is_suffix
                               ? "suffix directory holds no action directory: it serves nothing"
                               : "action directory holds no workflow file: it serves nothing");
    }
    return std::move(findings_);
  }
  const std::vector<ServedFile>& served() const { return served_; }

 private:
  // A suffix or action directory and whether it holds what its level wants: action
  // directories, workflow files.
  struct Directory {
    std::string path;
    bool is_suffix = false;
    bool holds = false;
  };

  // An entry of the root or of a suffix directory that is not a directory.
  void SkipAboveActions(const std::string& suffix, const DirEntry& entry, const std::string& path) {
    if (entry.is_link && entry.links_to_directory) {
      Warn(path, "not served: a symbolic link is never followed as a" +
                     std::string(suffix.empty() ? " suffix" : "n action") +
                     " directory; make it a directory");
      return;
    }
    if (!workflows::IsWorkflowFileName(entry.name) && !MisnamedEnding(entry.name)) return;
    Warn(path, "not served: workflow files are served only from action directories, " +
                   (suffix.empty() ? std::string("workflows/SUFFIX/ACTION/")
                                   : PathOf(suffix) + "/ACTION/"));
  }

  void Warn(std::string path, std::string message) {
    findings_.push_back(Finding{std::move(path), 1, 1, Severity::kWarning, std::move(message)});
  }
  void Fail(std::string path, std::string message) {
    findings_.push_back(Finding{std::move(path), 1, 1, Severity::kError, std::move(message)});
  }

  // Every suffix and action directory entered, in walk order.
  std::vector<Directory> directories_;
  size_t suffix_index_ = 0;
  size_t action_index_ = 0;
  std::vector<Finding> findings_;
  std::vector<ServedFile> served_;
};

// Pairs of workflows that one reply holds under the same name: the same action and workflow
// name in suffix directories of which one ends the other (every repository whose name ends
// with the longer ends with both), or in the same directory (a.yml and a.yml.yaml).
void FindNameClashes(const std::vector<ServedFile>& served, std::vector<Finding>& findings) {
  std::map<std::pair<std::string_view, std::string>, std::vector<const ServedFile*>> by_name;
  for (const ServedFile& file : served) {
    by_name[{file.action, workflows::WorkflowName(file.name)}].push_back(&file);
  }
  for (const auto& [key, files] : by_name) {
    for (size_t i = 0; i < files.size(); ++i) {
      for (size_t j = i + 1; j < files.size(); ++j) {
        const ServedFile* first = files[i];
        const ServedFile* second = files[j];
        if (!first->suffix.ends_with(second->suffix) && !second->suffix.ends_with(first->suffix)) {
          continue;
        }
        // The finding goes to the file of the longer suffix, the later one of one directory.
        if (first->suffix.size() > second->suffix.size()) std::swap(first, second);
        findings.push_back(
            Finding{PathOf(second->suffix, second->action, second->name), 1, 1, Severity::kError,
                    "a repository named " + Quote(second->suffix) + " gets two workflows named " +
                        Quote(key.second) + ": this file and " +
                        PathOf(first->suffix, first->action, first->name)});
      }
    }
  }
}

// A start of the text that an author meant as the opt-out but that does not opt out: "#nonotify",
// other letter case, blank lines or a byte-order mark before it.
void CheckOptOut(const ServedFile& file, std::vector<Finding>& findings) {
  const std::string_view text = file.content;
  if (workflows::OptsOut(text)) return;
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  size_t hash = bom ? 3 : 0;
  while (hash < text.size() &&
         std::string_view(" \t\r\n").find(text[hash]) != std::string_view::npos) {
    ++hash;
  }
  if (hash >= text.size() || text[hash] != '#') return;
  size_t word = hash + 1;
  while (word < text.size() && (text[word] == ' ' || text[word] == '\t')) ++word;
  const std::string_view rest = text.substr(word, 8);
  if (ascii::ToLower(rest) != "nonotify") return;
  std::string_view why = "its letter case differs";
  if (bom) {
    why = "a byte-order mark comes before it";
  } else if (hash > 0) {
    why = text.substr(0, hash).find('\n') != std::string_view::npos ? "a blank line comes before it"
                                                                    : "spaces come before it";
  } else if (text.substr(hash, word - hash) != "# ") {
    why = "it needs exactly one space after #";
  }
  const TextPosition at = PositionOf(text, hash);
  findings.push_back(
      Finding{PathOf(file.suffix, file.action, file.name), at.line, at.column, Severity::kWarning,
              "not an opt-out of the notification step (" + std::string(why) +
                  "): only a text whose first 10 bytes are \"# nonotify\" opts out"});
}

// The YAML of one workflow, and where the notification step goes in it: an error when the
// step cannot be placed in the workflow's steps (it is then appended to the text, where the CI
// server does not run it as one of them), or, which would be the service's fault, when the text
// with the step is not valid YAML; a warning for a graph of steps whose conditional steps the
// step waits for as optional dependencies, which the CI server reads from 3.15 on.
void CheckYaml(const ServedFile& file, const workflows::NotificationStep& step,
               const workflows::StepGenerator& generate_step, std::vector<Finding>& findings) {
  const std::string path = PathOf(file.suffix, file.action, file.name);
  const bool opts_out = workflows::OptsOut(file.content);
  const workflows::StepPlacement placement =
      opts_out ? workflows::StepPlacement{} : workflows::PlaceStep(file.content, step.name());
  const bool placeable = !opts_out && placement.unplaced == workflows::Unplaced::kNo;
  const TextPosition steps_at =
      placement.steps_at > 0 ? PositionOf(file.content, placement.steps_at) : TextPosition{};
  std::optional<YamlReading> whole;
  if (placeable) {
    const Result<std::string> served =
        workflows::ServedText(file.name, file.content, placement, generate_step);
    if (!served.ok()) {
      findings.push_back(
          Finding{path, 1, 1, Severity::kError,
                  "the notification step cannot be built: " + served.error().message()});
      return;
    }
    whole = ReadYaml(served.value());
    if (!whole->fault && whole->top_level == TopLevel::kMapping) {
      if (placement.optional_dependencies) {
        findings.push_back(Finding{
            path, steps_at.line, steps_at.column, Severity::kWarning,
            "steps run as a graph (depends_on) and some have a when condition: the "
            "notification step waits for those as optional dependencies, which the CI server "
            "reads from 3.15 on; an older one refuses the workflow"});
      }
      return;
    }
  }

  // The workflow's own text tells what is wrong.
  const YamlReading own = ReadYaml(file.content);
  if (own.fault) {
    findings.push_back(Finding{path, own.fault->at.line, own.fault->at.column, Severity::kError,
                               own.fault->beyond_limits
                                   ? own.fault->message + "; the check stops reading here"
                                   : "not valid YAML: " + own.fault->message});
    return;
  }
  if (own.top_level == TopLevel::kNothing) {
    findings.push_back(
        Finding{path, 1, 1, Severity::kError, "holds no YAML document: a workflow is a mapping"});
    return;
  }
  if (own.top_level != TopLevel::kMapping) {
    findings.push_back(
        Finding{path, own.top_level_at.line, own.top_level_at.column, Severity::kError,
                "the top level is " + std::string(Describe(own.top_level)) + ", not a mapping"});
    return;
  }
  if (opts_out) return;
  if (!placeable) {
    findings.push_back(
        Finding{path, steps_at.line, steps_at.column, Severity::kError,
                "the notification step cannot be placed among the workflow's steps: " +
                    std::string(workflows::Describe(placement.unplaced)) +
                    "; it is appended to the end of the text (ciconfig render shows it)"});
    return;
  }
  const std::string what =
      whole->fault
          ? "not valid YAML at line " + std::to_string(whole->fault->at.line) + ", column " +
                std::to_string(whole->fault->at.column) + ": " + whole->fault->message
          : "a text whose top level is " + std::string(Describe(whole->top_level));
  findings.push_back(Finding{path, steps_at.line, steps_at.column, Severity::kError,
                             "with the notification step placed, the served text is " + what +
                                 " (ciconfig render shows it)"});
}

// Checks every served file, `threads` at a time; the findings in no particular order.
std::vector<Finding> CheckFiles(const std::vector<ServedFile>& served, unsigned threads,
                                const std::shared_ptr<const workflows::NotificationStep>& step) {
  constexpr size_t kBatch = 64;
  const workflows::StepGenerator generate_step = workflows::GeneratorOf(step);
  std::atomic<size_t> next{0};
  std::vector<std::vector<Finding>> found(std::max(1u, threads));
  auto work = [&](std::vector<Finding>& findings) {
    for (size_t begin = next.fetch_add(kBatch); begin < served.size();
         begin = next.fetch_add(kBatch)) {
      for (size_t i = begin; i < std::min(begin + kBatch, served.size()); ++i) {
        CheckOptOut(served[i], findings);
        CheckYaml(served[i], *step, generate_step, findings);
      }
    }
  };
  std::vector<std::thread> workers;
  for (size_t t = 1; t < found.size(); ++t) {
    // Without another thread the ones started take over its share.
    try {
      workers.emplace_back(work, std::ref(found[t]));
    } catch (const std::system_error&) {
      break;
    }
  }
  work(found[0]);
  for (std::thread& worker : workers) worker.join();
  std::vector<Finding> all;
  for (std::vector<Finding>& some : found) {
    all.insert(all.end(), std::make_move_iterator(some.begin()),
               std::make_move_iterator(some.end()));
  }
  return all;
}

template <typename Root>
Result<Report> CheckWalk(const Root& root, unsigned threads,
                         std::shared_ptr<const workflows::NotificationStep> step) {
  if (!step) step = workflows::NotificationStep::BuiltIn();
  CheckVisitor visitor;
  if (Error error = workflows::WalkTree(root, visitor)) return error;
  Report report;
  report.findings = visitor.TakeFindings();
  const std::vector<ServedFile>& served = visitor.served();
  report.workflow_files = served.size();
  FindNameClashes(served, report.findings);
  std::vector<Finding> parsed = CheckFiles(served, threads, step);
  report.findings.insert(report.findings.end(), std::make_move_iterator(parsed.begin()),
                         std::make_move_iterator(parsed.end()));
  SortFindings(report.findings);
  return report;
}

}  // namespace

Result<Report> CheckTree(const workflows::TreeDirectory& root, unsigned threads,
                         std::shared_ptr<const workflows::NotificationStep> step) {
  return CheckWalk(root, threads, std::move(step));
}

Result<Report> CheckTree(const workflows::WalkableDirectory& root, unsigned threads,
                         std::shared_ptr<const workflows::NotificationStep> step) {
  return CheckWalk(root, threads, std::move(step));
}

CommandOutcome Check(const CheckOptions& options) {
  auto step = workflows::StepOfOption(options.NotificationStep);
  if (!step.ok()) return CommandOutcome{cli::kUsageErrorStatus, "", step.error().message()};
  auto root = OpenWorkTree(options.Path);
  if (!root.ok()) return CommandOutcome{cli::kUsageErrorStatus, "", root.error().message()};
  // One parsing thread per CPU the process may use: more would only take turns on them.
  Result<Report> report = CheckTree(root.value(), UsableCpus().cpus, std::move(step).value());
  if (!report.ok()) return CommandOutcome{1, "", report.error().message()};
  std::vector<Finding> channels = CheckChannels(options.Path);
  report.value().findings.insert(report.value().findings.end(),
                                 std::make_move_iterator(channels.begin()),
                                 std::make_move_iterator(channels.end()));
  SortFindings(report.value().findings);
  const bool failed = report.value().Count(Severity::kError) > 0 ||
                      (options.Strict && report.value().Count(Severity::kWarning) > 0);
  return CommandOutcome{
      failed ? 1 : 0,
      options.Format == "json" ? FormatJson(report.value()) : FormatText(report.value()), ""};
}

}  // namespace ciconfig::check
