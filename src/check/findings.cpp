#include "check/findings.h"

#include <algorithm>
#include <boost/json.hpp>
#include <string_view>
#include <tuple>

#include "common/quote.h"

namespace ciconfig::check {
namespace {

std::string_view SeverityName(Severity severity) {
  return severity == Severity::kError ? "error" : "warning";
}

}  // namespace

std::string OnOneLine(std::string_view text) {
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  return plain ? std::string(text) : Quote(text);
}

namespace {

// "1 error", "2 warnings".
std::string Counted(size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

}  // namespace

size_t Report::Count(Severity severity) const {
  return static_cast<size_t>(std::count_if(
      findings.begin(), findings.end(), [&](const Finding& f) { return f.severity == severity; }));
}

void SortFindings(std::vector<Finding>& findings) {
  std::sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    return std::tie(a.path, a.line, a.column, a.severity, a.message) <
           std::tie(b.path, b.line, b.column, b.severity, b.message);
  });
}

std::string FormatFinding(const Finding& finding) {
  return OnOneLine(finding.path) + ":" + std::to_string(finding.line) + ":" +
         std::to_string(finding.column) + ": " + std::string(SeverityName(finding.severity)) +
         ": " + OnOneLine(finding.message) + "\n";
}

std::string FormatText(const Report& report) {
  std::string out;
  for (const Finding& finding : report.findings) out += FormatFinding(finding);
  out += Counted(report.Count(Severity::kError), "error") + ", " +
         Counted(report.Count(Severity::kWarning), "warning") + " in " +
         Counted(report.workflow_files, "workflow file") + "\n";
  return out;
}

std::string FormatJson(const Report& report) {
  boost::json::array findings;
  findings.reserve(report.findings.size());
  for (const Finding& finding : report.findings) {
    findings.push_back(boost::json::object{{"path", finding.path},
                                           {"line", finding.line},
                                           {"column", finding.column},
                                           {"severity", SeverityName(finding.severity)},
                                           {"message", finding.message}});
  }
  const boost::json::object document{{"findings", std::move(findings)},
                                     {"errors", report.Count(Severity::kError)},
                                     {"warnings", report.Count(Severity::kWarning)},
                                     {"workflow_files", report.workflow_files}};
  return boost::json::serialize(document) + "\n";
}

}  // namespace ciconfig::check
