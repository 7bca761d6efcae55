// The check command: reads a work tree of the workflow repository as the service would (the
// same walk, layout rules and link rule as its cache) and reports what would break or quietly
// change the served workflows: YAML that does not parse; workflows where the notification step
// cannot be placed among the steps, and graphs of steps that need a newer CI server for it; two
// workflows that one reply would hold under the same name; files and directories that look
// meant to be served but are not; near misses of the opt-out; and what channels.yaml at the top
// of the work tree does not do as meant (channels_check.h).
// CheckTree runs on the caller's thread and parses on threads of its own, all joined before
// it returns.
#pragma once

#include <memory>

#include "check/command.h"
#include "check/findings.h"
#include "common/error.h"
#include "options.h"
#include "workflows/layout.h"
#include "workflows/notification.h"
#include "workflows/walk.h"

namespace ciconfig::check {

// Checks the workflow tree at `root`, parsing the workflows on `threads` threads (at least
// one), with `step` as the notification step (the built-in one when null). Fails only when the
// root cannot be listed; every fault below it is a finding.
Result<Report> CheckTree(const workflows::TreeDirectory& root, unsigned threads,
                         std::shared_ptr<const workflows::NotificationStep> step = nullptr);
// The same for a tree read elsewhere than from disk (the tree of a commit, a part of a tree).
Result<Report> CheckTree(const workflows::WalkableDirectory& root, unsigned threads,
                         std::shared_ptr<const workflows::NotificationStep> step = nullptr);

// `ciconfig check [PATH]`: the findings of the tree and of its channels.yaml, in
// options.Format on standard output; status 1 when
// there is an error, or with options.Strict a warning, else 0; status 80 when PATH is no work
// tree with a workflows directory.
CommandOutcome Check(const CheckOptions& options);

}  // namespace ciconfig::check
