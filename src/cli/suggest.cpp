/*
 * Finds candidates close to a mistyped word and appends them to an error message. The distance is
 * computed row by row, keeping two rows instead of the full table, and is capped at a limit.
 */
#include "cli/suggest.h"

#include <algorithm>

namespace ciconfig::cli {
namespace {

constexpr size_t kMaxSuggestionDistance = 2;

}  // namespace

size_t EditDistance(std::string_view a, std::string_view b, size_t limit) {
  const size_t length_gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  // The distance is at least the difference in length, so the table can be skipped.
  if (length_gap > limit) return limit + 1;
  std::vector<size_t> previous(b.size() + 1);
  std::vector<size_t> current(b.size() + 1);
  // Row zero: building the first j bytes from nothing takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  // After the swap the finished row is in previous; with an empty first text it is still row zero.
  return std::min(previous[b.size()], limit + 1);
}

std::string WithSuggestion(std::string message, std::string_view given,
                           const std::vector<std::string>& candidates) {
  std::vector<std::string_view> matches;
  for (const std::string& candidate : candidates) {
    // The prefix test catches cut-off words: "--data" is four edits from "--data-dir", beyond the
    // limit.
    if (candidate.starts_with(given) ||
        EditDistance(given, candidate, kMaxSuggestionDistance) <= kMaxSuggestionDistance) {
      matches.push_back(candidate);
    }
  }
  if (matches.empty()) return message;
  message += matches.size() == 1 ? ", did you mean " : ", did you mean one of ";
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) message += ", ";
    message += '"';
    message += matches[i];
    message += '"';
  }
  message += '?';
  return message;
}

}  // namespace ciconfig::cli
