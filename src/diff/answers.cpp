#include "diff/answers.h"

#include <git2.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "check/events.h"
#include "check/render.h"
#include "reposync/git_support.h"
#include "workflows/selection.h"

namespace ciconfig::diff {
namespace {

using workflows::WorkflowSnapshot;

using GitPatchPtr = std::unique_ptr<git_patch, reposync::GitDeleter<git_patch, git_patch_free>>;

// The served texts of the action directory `action` of `suffix`, by file name; none when the
// snapshot has no such directory.
Result<std::map<std::string, std::string>> ServedTexts(const WorkflowSnapshot& snapshot,
                                                       const std::string& suffix,
                                                       const std::string& action) {
  std::map<std::string, std::string> texts;
  const std::optional<size_t> s = snapshot.FindSuffix(suffix);
  if (!s) return texts;
  const std::optional<size_t> a = snapshot.FindAction(*s, action);
  if (!a) return texts;
  Result<std::vector<check::RenderedItem>> items = check::RenderAction(snapshot, *s, *a);
  if (!items.ok()) return items.error();
  for (check::RenderedItem& rendered : items.value()) {
    texts.emplace(std::move(rendered.item.Name), std::move(rendered.item.Data));
  }
  return texts;
}

// Every (suffix, action) directory of `snapshot`.
void AddDirectories(const WorkflowSnapshot& snapshot,
                    std::set<std::pair<std::string, std::string>>& directories) {
  for (size_t s = 0; s < snapshot.suffix_count(); ++s) {
    const WorkflowSnapshot::Range actions = snapshot.actions(s);
    for (size_t a = actions.begin; a < actions.end; ++a) {
      directories.emplace(snapshot.suffix_name(s), snapshot.action_name(a));
    }
  }
}

}  // namespace

std::string UnifiedDiff(const std::string& old_text, const std::string& new_text,
                        const std::string& old_path, const std::string& new_path) {
  reposync::EnsureGitStarted();
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  // A workflow with a NUL byte is still shown line by line, as it is served.
  options.flags = GIT_DIFF_FORCE_TEXT;
  options.context_lines = 3;
  std::string out = "--- " + (old_path.empty() ? "/dev/null" : "a/" + old_path) + "\n+++ " +
                    (new_path.empty() ? "/dev/null" : "b/" + new_path) + "\n";
  git_patch* raw = nullptr;
  const int rc = git_patch_from_buffers(
      &raw, old_path.empty() ? nullptr : old_text.data(), old_text.size(),
      old_path.empty() ? nullptr : old_path.c_str(), new_path.empty() ? nullptr : new_text.data(),
      new_text.size(), new_path.empty() ? nullptr : new_path.c_str(), &options);
  const GitPatchPtr patch(raw);
  if (rc != 0) {
    git_error_clear();
    return out + "(the texts differ; no line diff could be made)\n";
  }
  for (size_t h = 0; h < git_patch_num_hunks(patch.get()); ++h) {
    const git_diff_hunk* hunk = nullptr;
    size_t lines = 0;
    if (git_patch_get_hunk(&hunk, &lines, patch.get(), h) != 0) break;
    out.append(hunk->header, hunk->header_len);
    for (size_t l = 0; l < lines; ++l) {
      const git_diff_line* line = nullptr;
      if (git_patch_get_line_in_hunk(&line, patch.get(), h, l) != 0) break;
      // The markers of a last line without a line break carry their own text.
      if (line->origin == GIT_DIFF_LINE_CONTEXT || line->origin == GIT_DIFF_LINE_ADDITION ||
          line->origin == GIT_DIFF_LINE_DELETION) {
        out += line->origin;
      }
      out.append(line->content, line->content_len);
    }
  }
  git_error_clear();
  return out;
}

Result<std::vector<DirectoryChange>> CompareAnswers(const WorkflowSnapshot& from,
                                                    const WorkflowSnapshot& to) {
  std::set<std::pair<std::string, std::string>> directories;
  AddDirectories(from, directories);
  AddDirectories(to, directories);
  std::vector<DirectoryChange> changes;
  for (const auto& [suffix, action] : directories) {
    auto old_texts = ServedTexts(from, suffix, action);
    if (!old_texts.ok()) return old_texts.error();
    auto new_texts = ServedTexts(to, suffix, action);
    if (!new_texts.ok()) return new_texts.error();
    std::set<std::string> names;
    for (const auto& [name, text] : old_texts.value()) names.insert(name);
    for (const auto& [name, text] : new_texts.value()) names.insert(name);
    DirectoryChange change{suffix, action, {}};
    for (const std::string& name : names) {
      const auto old_it = old_texts.value().find(name);
      const auto new_it = new_texts.value().find(name);
      const bool had = old_it != old_texts.value().end();
      const bool has = new_it != new_texts.value().end();
      if (had && has && old_it->second == new_it->second) continue;
      const std::string path = change.path() + "/" + name;
      static const std::string kNone;
      change.workflows.push_back(
          WorkflowChange{had && has ? WorkflowStatus::kChanged
                                    : (has ? WorkflowStatus::kAdded : WorkflowStatus::kRemoved),
                         name, path,
                         UnifiedDiff(had ? old_it->second : kNone, has ? new_it->second : kNone,
                                     had ? path : "", has ? path : "")});
    }
    if (!change.workflows.empty()) changes.push_back(std::move(change));
  }
  return changes;
}

std::vector<RepositoryChange> ChangesByRepository(const std::vector<std::string>& repositories,
                                                  const WorkflowSnapshot& from,
                                                  const WorkflowSnapshot& to,
                                                  const std::vector<DirectoryChange>& changes) {
  std::map<std::pair<std::string_view, std::string_view>, size_t> changed;
  for (size_t i = 0; i < changes.size(); ++i) {
    changed.emplace(
        std::pair<std::string_view, std::string_view>(changes[i].suffix, changes[i].action), i);
  }
  std::vector<RepositoryChange> found;
  for (const std::string& repository : repositories) {
    // The service matches the repository's name only: what follows the last slash.
    const std::string_view name = std::string_view(repository).substr(repository.rfind('/') + 1);
    RepositoryChange change{repository, {}};
    for (const std::string_view event : check::kPipelineEvents) {
      std::set<size_t> directories;
      for (const WorkflowSnapshot* snapshot : {&from, &to}) {
        for (const workflows::SelectedAction& selected :
             workflows::SelectedActions(*snapshot, name, event)) {
          const auto it = changed.find(
              {snapshot->suffix_name(selected.suffix), snapshot->action_name(selected.action)});
          if (it != changed.end()) directories.insert(it->second);
        }
      }
      if (directories.empty()) continue;
      change.events.push_back(RepositoryChange::Event{
          std::string(event), std::vector<size_t>(directories.begin(), directories.end())});
    }
    if (!change.events.empty()) found.push_back(std::move(change));
  }
  return found;
}

}  // namespace ciconfig::diff
