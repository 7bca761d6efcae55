// The notification step placed in every workflow that does not opt out, and the two rules
// shared by the service and the listing command: the opt-out test and the workflow name.
// The step is the built-in one (the notification plug-in with the image and server the service
// was built with) or one of the operator's, read from a YAML file at start-up; either is a
// template whose "{{ .workflowName }}" stands for the workflow's name.
// A NotificationStep is immutable once made; any thread may use it. The functions are
// stateless.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "workflows/placement.h"

namespace ciconfig::workflows {

class NotificationStep {
 public:
  // The built-in step, named "Send notification": on failure, the notification plug-in sends a
  // message naming the workflow to the notification server, with the CI server's secrets
  // ntfy-token and ntfy-topic-name.
  static std::shared_ptr<const NotificationStep> BuiltIn();

  // The step in the YAML file at `path`: one block mapping with a `name` (a text on one line)
  // and a `when`, without `depends_on` (placing sets it), anchors, aliases or tags, of at most
  // 64 KiB. "{{ .workflowName }}" may stand in its values, not in its keys or its name. Errors
  // name the file and say what is wrong.
  static Result<std::shared_ptr<const NotificationStep>> Load(const std::string& path);

  // The same for `text`, named `source` in errors.
  static Result<std::shared_ptr<const NotificationStep>> Parse(std::string_view text,
                                                               std::string_view source);

  // The step's own name.
  const std::string& name() const { return name_; }

  // The step's text for the workflow named `workflow_name`, as it goes at `placement`: indented
  // for its place, named "<name> (n)" when its name is taken, with the placement's depends_on,
  // with the workflow's line ends; for an appended step, a line break and the step as an item
  // of a block sequence whose dash stands after two spaces. The name is written into each value
  // that holds the placeholder, which becomes a double-quoted scalar.
  std::string Render(std::string_view workflow_name, const StepPlacement& placement) const;

 private:
  // The step's lines, from its first key on, with the step's own indentation removed: literal
  // text, the line of its name, and the values that hold the placeholder.
  struct Piece {
    enum class Kind { kText, kNameLine, kTemplate } kind = Kind::kText;
    std::string text;
    // A template's value, split at the placeholders.
    std::vector<std::string> segments;
    // A template that was a block scalar ends its line.
    bool ends_line = false;
  };

  NotificationStep() = default;
  // The step's lines for the workflow, before indentation.
  std::string Body(std::string_view workflow_name, const StepPlacement& placement) const;

  std::string name_;
  std::vector<Piece> pieces_;
};

// The step that --notification-step names: the file's at `path`, or the built-in one when
// `path` is empty. Errors begin with "--notification-step: ".
Result<std::shared_ptr<const NotificationStep>> StepOfOption(const std::string& path);

// The built-in step's text for `workflow_name`, appended: it begins and ends with a line break.
Result<std::string> GenerateNotification(std::string_view workflow_name);

// True when the workflow opts out of the step: its text begins with the 10 bytes "# nonotify".
bool OptsOut(std::string_view content);

// The workflow's name: its file name with one final ".yaml" removed (".yml" stays).
std::string WorkflowName(std::string_view file_name);

}  // namespace ciconfig::workflows
