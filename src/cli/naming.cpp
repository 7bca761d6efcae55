/*
 * Works in one pass over the characters and two over the runs: runs and their classes are kept in
 * parallel vectors, capitals are shifted between neighbouring runs, and the pieces are joined.
 */
#include "cli/naming.h"

#include <vector>

#include "common/ascii.h"

namespace ciconfig::cli {
namespace {

enum class CharClass { kLower, kUpper, kDigit, kOther };

CharClass ClassOf(char c) {
  if (ascii::IsLower(c)) return CharClass::kLower;
  if (ascii::IsUpper(c)) return CharClass::kUpper;
  if (ascii::IsDigit(c)) return CharClass::kDigit;
  return CharClass::kOther;
}

}  // namespace

std::string FlagName(std::string_view field) {
  std::vector<std::string> runs;
  std::vector<CharClass> classes;
  for (char c : field) {
    const CharClass cls = ClassOf(c);
    if (classes.empty() || classes.back() != cls) {
      runs.emplace_back();
      classes.push_back(cls);
    }
    runs.back() += c;
  }
  // A capital directly before lower-case letters starts the next word: "HTTPServer" is
  // "HTTP" + "Server".
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    // "DataDir" splits into "D", "ata", "D", "ir" and becomes "", "Data", "", "Dir"; the emptied
    // runs are skipped when joining.
    if (classes[i] == CharClass::kUpper && classes[i + 1] == CharClass::kLower) {
      runs[i + 1].insert(runs[i + 1].begin(), runs[i].back());
      runs[i].pop_back();
    }
  }
  std::string name;
  for (const std::string& run : runs) {
    if (run.empty()) continue;
    if (!name.empty()) name += '-';
    for (char c : run) {
      // The class is taken per character because a run may now begin with a moved capital.
      name += ClassOf(c) == CharClass::kUpper ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return name;
}

}  // namespace ciconfig::cli
