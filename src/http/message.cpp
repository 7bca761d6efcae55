#include "http/message.h"

#include <algorithm>

namespace ciconfig::http {
namespace {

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

}  // namespace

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
