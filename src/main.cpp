// The entry point: installs the logger, parses the command line and the environment into
// the options record, runs the chosen command with it and turns its outcome into the exit
// status.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.h"
#include "check/render.h"
#include "cilogger/logger.h"
#include "cli/layout.h"
#include "cli/parser.h"
#include "common/error.h"
#include "common/version.h"
#include "diff/diff.h"
#include "list/list.h"
#include "ops/reload.h"
#include "options.h"
#include "reposync/reposync.h"
#include "serve/serve.h"
#include "workflows/cache.h"
#include "workflows/notification.h"
#include "workflows/refresh.h"

namespace {

// Writes straight to the descriptor: the logger writes fd 1 unbuffered as well, so the two
// never reorder.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Whether `serve` goes on after its start-up pull failed with `error`: only when the operator
// asked to keep serving and the data directory holds a complete clone, which is then served as
// it is (the refresh keeps trying). Logs the decision.
bool ServeAfterFailedSync(const ciconfig::Error& error, const ciconfig::Options& options) {
  namespace workflows = ciconfig::workflows;
  const ciconfig::cilogger::Logger log = ciconfig::cilogger::Default();
  if (workflows::ParseOnPullFailure(options.Serve.OnPullFailure) !=
      workflows::OnPullFailure::kKeepServing) {
    return false;
  }
  if (ciconfig::Error unusable = ciconfig::reposync::CheckCompleteClone(options.DataDir)) {
    log.Warn("the local clone cannot be served as it is", "error", unusable);
    return false;
  }
  log.Error("failed to sync repository, serving the local clone as it is", "error", error, "kind",
            workflows::PullFailureName(workflows::ClassifyPullFailure(error)));
  return true;
}

ciconfig::Error Dispatch(const std::string& command, const ciconfig::Options& options) {
  namespace cilogger = ciconfig::cilogger;
  if (command == "list" || command == "serve") {
    // A step file that cannot be used stops the command before the clone is touched.
    auto step = ciconfig::workflows::StepOfOption(
        command == "list" ? options.List.NotificationStep : options.Serve.NotificationStep);
    if (!step.ok()) return step.error();
    if (command == "list") {
      if (ciconfig::Error error = ciconfig::reposync::Sync(options)) return error;
      return ciconfig::list::List(options, *step.value());
    }
    ciconfig::workflows::ProcessWorkflows().UseNotificationStep(step.value());
    if (ciconfig::Error error = ciconfig::reposync::Sync(options)) {
      if (!ServeAfterFailedSync(error, options)) return error;
    }
    return ciconfig::serve::Serve(options);
  }
  if (command == "sync") return ciconfig::reposync::Sync(options);
  if (command == "reload") return ciconfig::ops::RequestReload(options.Reload);
  if (command == "version") {
    WriteAll(STDOUT_FILENO, std::string(ciconfig::kProgramVersion) + "\n");
    return ciconfig::Error();
  }
  cilogger::Default().Error("invalid command", "command", command);
  return ciconfig::Error();
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = ciconfig::cli;
  ciconfig::cilogger::SetupLogger();

  const std::vector<std::string> args(argv, argv + argc);
  ciconfig::Options options;
  const cli::ParseOutcome parsed =
      cli::Parse(cli::AppLayout(), args, cli::ProcessEnvironment(), options);
  if (parsed.finished) {
    WriteAll(STDOUT_FILENO, parsed.out);
    WriteAll(STDERR_FILENO, parsed.err);
    return parsed.status;
  }
  // Nothing has logged yet: every record is written in the format asked for. The parser
  // admits only the formats there are.
  ciconfig::cilogger::SetupLogger(ciconfig::cilogger::ParseLogFormat(options.LogFormat)
                                      .value_or(ciconfig::cilogger::LogFormat::kTree));

  // check, render and diff print their result on standard output, where no log record may go.
  if (parsed.command == "check" || parsed.command == "render" || parsed.command == "diff") {
    namespace check = ciconfig::check;
    const check::CommandOutcome outcome = parsed.command == "check" ? check::Check(options.Check)
                                          : parsed.command == "render"
                                              ? check::Render(options.Render)
                                              : ciconfig::diff::Diff(options.Diff);
    WriteAll(STDOUT_FILENO, outcome.out);
    if (!outcome.error.empty()) {
      WriteAll(STDERR_FILENO, cli::ErrorLine(cli::ProgramName(args.empty() ? "" : args[0],
                                                              cli::AppLayout().program),
                                             outcome.error));
    }
    return outcome.status;
  }

  const ciconfig::cilogger::Logger logger = ciconfig::cilogger::Default();
  logger.Debug("application is called", "command", parsed.command);
  int status = 0;
  if (ciconfig::Error error = Dispatch(parsed.command, options)) {
    logger.Error("application failed", "error", error);
    status = 1;
  }
  // The refresh thread of `serve` is never stopped: it ends with the process. Ending here
  // without running static destructors keeps it from meeting half-destroyed globals. Every
  // output of the program is already written (nothing is buffered).
  std::_Exit(status);
}
