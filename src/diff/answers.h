// What changes in the service's answers between two snapshots of the workflow tree: per suffix
// and action directory, the workflows added, removed and changed, each as a unified diff of
// the texts served (the notification step included, as render shows them); and per repository
// of a list, the events whose answer differs. The texts come from the functions the reply is
// made with. Functions of the caller's thread; any thread for the values.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "workflows/snapshot.h"

namespace ciconfig::diff {

enum class WorkflowStatus { kAdded, kRemoved, kChanged };

struct WorkflowChange {
  WorkflowStatus status = WorkflowStatus::kChanged;
  std::string name;  // the file name, as in the reply
  std::string path;  // "workflows/SUFFIX/ACTION/FILE"
  // "--- a/PATH" (or /dev/null), "+++ b/PATH" (or /dev/null), then the hunks.
  std::string diff;
};

// The workflows of one action directory whose served text differs, in file name order.
struct DirectoryChange {
  std::string suffix;
  std::string action;
  std::vector<WorkflowChange> workflows;

  std::string path() const { return "workflows/" + suffix + "/" + action; }
};

// The action directories of `from` and `to` whose answers differ, in name order (suffix, then
// action). Fails when a notification step cannot be built.
Result<std::vector<DirectoryChange>> CompareAnswers(const workflows::WorkflowSnapshot& from,
                                                    const workflows::WorkflowSnapshot& to);

// The unified diff of two texts, with three lines of context; `old_path` or `new_path` empty
// for a text that is added or removed.
std::string UnifiedDiff(const std::string& old_text, const std::string& new_text,
                        const std::string& old_path, const std::string& new_path);

// A repository of the list whose answer differs for some events.
struct RepositoryChange {
  std::string repository;  // OWNER/NAME, as listed
  struct Event {
    std::string event;
    // Indices into the changes: the directories whose changes the repository gets.
    std::vector<size_t> directories;
  };
  std::vector<Event> events;
};

// For each repository of `repositories` (OWNER/NAME), the pipeline events whose answer differs
// between `from` and `to`, by the service's selection rule: a repository gets the workflows of
// every suffix directory whose name ends its name, for the action named as the event. The
// snapshots may hold only the directories that changed: the others answer alike. Repositories
// whose answer is the same for every event are left out.
std::vector<RepositoryChange> ChangesByRepository(const std::vector<std::string>& repositories,
                                                  const workflows::WorkflowSnapshot& from,
                                                  const workflows::WorkflowSnapshot& to,
                                                  const std::vector<DirectoryChange>& changes);

}  // namespace ciconfig::diff
