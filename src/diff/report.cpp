#include "diff/report.h"

#include <algorithm>
#include <boost/json.hpp>
#include <string_view>

#include "check/events.h"
#include "common/quote.h"
#include "endpoint/utf8.h"

namespace ciconfig::diff {
namespace {

using check::OnOneLine;

bool IsPipelineEvent(std::string_view action) {
  return std::find(check::kPipelineEvents.begin(), check::kPipelineEvents.end(), action) !=
         check::kPipelineEvents.end();
}

std::string_view StatusName(WorkflowStatus status) {
  switch (status) {
    case WorkflowStatus::kAdded:
      return "added";
    case WorkflowStatus::kRemoved:
      return "removed";
    case WorkflowStatus::kChanged:
      break;
  }
  return "changed";
}

// "1 error", "2 workflows", "3 directories".
std::string Counted(size_t count, std::string_view noun) {
  std::string counted = std::to_string(count) + " " + std::string(noun);
  if (count == 1) return counted;
  if (counted.ends_with('y')) return counted.substr(0, counted.size() - 1) + "ies";
  return counted + "s";
}

std::string SideText(const DiffSide& side) {
  return side.revision.empty() ? OnOneLine(side.name)
                               : OnOneLine(side.name) + " (" + side.revision + ")";
}

// The indices of the directories that some repository of the list gets.
std::vector<bool> DirectoriesGot(const DiffReport& report) {
  std::vector<bool> got(report.directories.size(), false);
  if (!report.repositories) return got;
  for (const RepositoryChange& repository : report.repositories->changed) {
    for (const RepositoryChange::Event& event : repository.events) {
      for (const size_t d : event.directories) got[d] = true;
    }
  }
  return got;
}

std::string DirectoryHeader(const DirectoryChange& change, bool got, const DiffReport& report) {
  size_t counts[3] = {0, 0, 0};
  for (const WorkflowChange& workflow : change.workflows) {
    ++counts[static_cast<size_t>(workflow.status)];
  }
  std::string header = "== " + OnOneLine(change.path()) + " (suffix " + Quote(change.suffix);
  header += IsPipelineEvent(change.action)
                ? ", event " + Quote(change.action) + ")"
                : ", action " + Quote(change.action) + ", which is no pipeline event: no " +
                      "request selects it)";
  std::string counted;
  for (const WorkflowStatus status :
       {WorkflowStatus::kChanged, WorkflowStatus::kAdded, WorkflowStatus::kRemoved}) {
    const size_t count = counts[static_cast<size_t>(status)];
    if (count == 0) continue;
    counted += (counted.empty() ? "" : ", ") + std::to_string(count) + " " +
               std::string(StatusName(status));
  }
  header += ": " + counted;
  if (report.repositories && !got && IsPipelineEvent(change.action)) {
    header += "; no repository of " + OnOneLine(report.repositories->file) + " gets it";
  }
  return header + "\n";
}

std::string RepositoriesText(const DiffReport& report) {
  const RepositoryReport& repositories = *report.repositories;
  const size_t changed = repositories.changed.size();
  std::string out = std::to_string(changed) + " of " + Counted(repositories.listed, "repository") +
                    " of " + OnOneLine(repositories.file) + (changed == 1 ? " gets" : " get") +
                    " a different answer" + (changed == 0 ? "" : ":") + "\n";
  for (const RepositoryChange& repository : repositories.changed) {
    out += OnOneLine(repository.repository) + "\n";
    for (const RepositoryChange::Event& event : repository.events) {
      out += "  " + event.event + ":";
      for (size_t i = 0; i < event.directories.size(); ++i) {
        out += (i == 0 ? " " : ", ") + OnOneLine(report.directories[event.directories[i]].path());
      }
      out += "\n";
    }
  }
  return out;
}

std::string SummaryText(const DiffReport& report) {
  if (!report.differs()) return "no difference: every request gets the same answer\n";
  size_t counts[3] = {0, 0, 0};
  size_t workflows = 0;
  for (const DirectoryChange& change : report.directories) {
    for (const WorkflowChange& workflow : change.workflows) {
      ++counts[static_cast<size_t>(workflow.status)];
      ++workflows;
    }
  }
  std::string summary =
      Counted(workflows, "workflow") + " differ" + (workflows == 1 ? "s" : "") + " in " +
      Counted(report.directories.size(), "directory") + " (" +
      std::to_string(counts[static_cast<size_t>(WorkflowStatus::kChanged)]) + " changed, " +
      std::to_string(counts[static_cast<size_t>(WorkflowStatus::kAdded)]) + " added, " +
      std::to_string(counts[static_cast<size_t>(WorkflowStatus::kRemoved)]) + " removed)";
  if (workflows == 0) summary = "no answer differs";
  if (report.repositories) {
    summary += "; " + std::to_string(report.repositories->changed.size()) + " of " +
               Counted(report.repositories->listed, "repository") + " affected";
  }
  summary += "; " + Counted(report.new_errors.size(), "new check error");
  return summary + "\n";
}

boost::json::string Json(std::string_view text) {
  return boost::json::string(endpoint::CoerceUtf8(text));
}

boost::json::value SideJson(const DiffSide& side) {
  return boost::json::object{
      {"name", Json(side.name)},
      {"revision", side.revision.empty() ? boost::json::value(nullptr) : Json(side.revision)}};
}

}  // namespace

std::string FormatText(const DiffReport& report) {
  std::string out = "from: " + SideText(report.from) + "\nto: " + SideText(report.to) + "\n";
  if (report.repositories) out += "\n" + RepositoriesText(report);
  const std::vector<bool> got = DirectoriesGot(report);
  for (size_t d = 0; d < report.directories.size(); ++d) {
    const DirectoryChange& change = report.directories[d];
    out += "\n" + DirectoryHeader(change, got[d], report);
    for (const WorkflowChange& workflow : change.workflows) out += workflow.diff;
  }
  if (!report.new_errors.empty()) {
    out += "\n== " + Counted(report.new_errors.size(), "new check error") + "\n";
    for (const check::Finding& finding : report.new_errors) out += check::FormatFinding(finding);
  }
  return out + "\n" + SummaryText(report);
}

std::string FormatJson(const DiffReport& report) {
  boost::json::array directories;
  for (const DirectoryChange& change : report.directories) {
    boost::json::array workflows;
    for (const WorkflowChange& workflow : change.workflows) {
      workflows.push_back(boost::json::object{{"name", Json(workflow.name)},
                                              {"path", Json(workflow.path)},
                                              {"status", StatusName(workflow.status)},
                                              {"diff", Json(workflow.diff)}});
    }
    directories.push_back(boost::json::object{{"path", Json(change.path())},
                                              {"suffix", Json(change.suffix)},
                                              {"event", Json(change.action)},
                                              {"pipeline_event", IsPipelineEvent(change.action)},
                                              {"workflows", std::move(workflows)}});
  }
  boost::json::value repositories = nullptr;
  if (report.repositories) {
    boost::json::array changed;
    for (const RepositoryChange& repository : report.repositories->changed) {
      boost::json::array events;
      for (const RepositoryChange::Event& event : repository.events) {
        boost::json::array paths;
        for (const size_t d : event.directories)
          paths.push_back(Json(report.directories[d].path()));
        events.push_back(
            boost::json::object{{"event", Json(event.event)}, {"directories", std::move(paths)}});
      }
      changed.push_back(boost::json::object{{"repository", Json(repository.repository)},
                                            {"events", std::move(events)}});
    }
    repositories = boost::json::object{{"file", Json(report.repositories->file)},
                                       {"listed", report.repositories->listed},
                                       {"changed", std::move(changed)}};
  }
  boost::json::array errors;
  for (const check::Finding& finding : report.new_errors) {
    errors.push_back(boost::json::object{{"path", Json(finding.path)},
                                         {"line", finding.line},
                                         {"column", finding.column},
                                         {"message", Json(finding.message)}});
  }
  const boost::json::object document{{"from", SideJson(report.from)},
                                     {"to", SideJson(report.to)},
                                     {"differs", report.differs()},
                                     {"directories", std::move(directories)},
                                     {"repositories", std::move(repositories)},
                                     {"check_errors", std::move(errors)}};
  return boost::json::serialize(document) + "\n";
}

}  // namespace ciconfig::diff
