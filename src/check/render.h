// The render command: what the service answers for one repository and event, computed from a
// work tree of the workflow repository with the service's own scan, selection, notification
// step and reply encoding. Runs on the main thread; logs nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "check/command.h"
#include "common/error.h"
#include "endpoint/request_json.h"
#include "options.h"

namespace ciconfig::check {

// One item of the reply and the workflow file it comes from ("workflows/-api/push/x.yaml").
struct RenderedItem {
  std::string source;
  endpoint::ConfigItem item;
};

// The items of the reply to a request for the repository named `repository_name` and `event`,
// in reply order, from the workflow tree at `root`; fails as the service's scan fails.
Result<std::vector<RenderedItem>> RenderReply(const std::string& root,
                                              std::string_view repository_name,
                                              std::string_view event);

// YAML documents separated by "---", each after a comment line with its name and source.
std::string FormatDocuments(const std::vector<RenderedItem>& items);

// The reply body, byte for byte as the service sends it.
std::string FormatReplyBody(const std::vector<RenderedItem>& items);

// `ciconfig render --repo OWNER/NAME --event EVENT [PATH]`: the reply in options.Format on
// standard output, status 0; status 80 for a --repo that is not OWNER/NAME or a PATH that is no
// work tree; status 1 when the service could not load the tree.
CommandOutcome Render(const RenderOptions& options);

}  // namespace ciconfig::check
