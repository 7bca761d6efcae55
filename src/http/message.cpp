#include "http/message.h"

#include <algorithm>

namespace ciconfig::http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasToken(std::string_view list, std::string_view token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    start = end + 1;
  }
  return false;
}

std::string CanonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Fields::Add(std::string_view name, std::string_view value) {
  lines_.push_back(Line{std::string(name), std::string(value)});
}

void Fields::Set(std::string_view name, std::string_view value) {
  Del(name);
  lines_.push_back(Line{CanonicalName(name), std::string(value)});
}

void Fields::Del(std::string_view name) {
  std::erase_if(lines_, [&](const Line& l) { return EqualFold(l.name, name); });
}

std::string Fields::Get(std::string_view name) const {
  for (const Line& l : lines_) {
    if (EqualFold(l.name, name)) return l.value;
  }
  return "";
}

bool Fields::Has(std::string_view name) const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const Line& l) { return EqualFold(l.name, name); });
}

std::vector<std::string_view> Fields::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Line& l : lines_) {
    if (EqualFold(l.name, name)) out.push_back(l.value);
  }
  return out;
}

}  // namespace ciconfig::http
