// The render command: what the service answers for one repository and event, computed from a
// work tree of the workflow repository with the service's own scan, selection, notification
// step, handling of the CI server's configuration and reply encoding. Runs on the main thread;
// logs nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/command.h"
#include "common/error.h"
#include "endpoint/repository_workflows.h"
#include "endpoint/request_json.h"
#include "options.h"
#include "workflows/notification.h"
#include "workflows/snapshot.h"

namespace ciconfig::check {

// One item of the reply and the file it comes from ("workflows/-api/push/x.yaml", or a file of
// the --configuration directory).
struct RenderedItem {
  std::string source;
  endpoint::ConfigItem item;
};

// The items that the action directory `action` of the suffix directory `suffix` of `snapshot`
// gives every reply that selects it, in reply order; or the error of building a step.
Result<std::vector<RenderedItem>> RenderAction(const workflows::WorkflowSnapshot& snapshot,
                                               size_t suffix, size_t action);

// The items of the reply to a request for the repository named `repository_name` and `event`,
// in reply order, from the workflow tree at `root`, with `step` placed as the service places
// it (the built-in step when null); fails as the service's scan fails.
Result<std::vector<RenderedItem>> RenderReply(
    const std::string& root, std::string_view repository_name, std::string_view event,
    std::shared_ptr<const workflows::NotificationStep> step = nullptr);

// The items of the reply to a request for `repository_name` and `event` from `snapshot`.
Result<std::vector<RenderedItem>> RenderSelection(const workflows::WorkflowSnapshot& snapshot,
                                                  std::string_view repository_name,
                                                  std::string_view event);

// The files of `dir` that the CI server sends as a repository's own configuration: its
// regular files (links followed) whose names end in ".yaml" or ".yml", at its top only, in
// ascending byte order. A `dir` that cannot be listed fails with "open <dir>: <reason>".
Result<std::vector<std::string>> ConfigurationFiles(const std::string& dir);

// The configuration items for `files` of `dir`, each named ".woodpecker/<file>" as the CI
// server names them; texts that are not valid UTF-8 get U+FFFD for each such byte, as they
// arrive at the service. A file that cannot be read fails with "read <path>: <reason>".
Result<std::vector<RenderedItem>> ReadConfiguration(const std::string& dir,
                                                    const std::vector<std::string>& files);

// The reply of the service in `mode` to a request whose selection is `central` and whose
// configuration is `received`: its items (with no central workflow in fallback and merge mode,
// the received ones), or nullopt for a 204 reply, which has no body.
std::optional<std::vector<RenderedItem>> ReplyInMode(endpoint::RepositoryWorkflows mode,
                                                     std::vector<RenderedItem> central,
                                                     std::vector<RenderedItem> received);

// YAML documents separated by "---", each after a comment line with its name and source.
std::string FormatDocuments(const std::vector<RenderedItem>& items);

// The reply body, byte for byte as the service sends it.
std::string FormatReplyBody(const std::vector<RenderedItem>& items);

// `ciconfig render --repo OWNER/NAME --event EVENT [--repository-workflows MODE]
// [--configuration DIR] [--notification-step FILE] [--channel NAME | --revision REV] [PATH]`:
// the reply in options.Format on standard output, status 0. The workflows are those of the
// channel that channels.yaml gives OWNER/NAME when PATH is a clone where its ref resolves (as
// the service chooses), of --channel's ref, or of --revision's commit, read from the clone's
// objects; else the work tree's. The text form begins with a comment naming the channel or
// revision and its commit when they answer. A 204 reply prints nothing in json (its body is empty)
// and one comment line in text. Status 80 for a --repo that is not OWNER/NAME, a PATH that is no
// work tree, a DIR that cannot be listed or a FILE that is no step; status 1 when the service could
// not load the tree or a file of DIR cannot be read.
CommandOutcome Render(const RenderOptions& options);

}  // namespace ciconfig::check
