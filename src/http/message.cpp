#include "http/message.h"

#include <algorithm>

#include "common/ascii.h"

namespace ciconfig::http {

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
    c = upper ? ascii::ToUpper(c) : ascii::ToLower(c);
    upper = c == '-';
  }
  return out;
}

void Fields::Add(std::string_view name, std::string_view value) {
  MakeRoom();
  lines_.push_back(Line{std::string(name), std::string(value)});
}

void Fields::Prepend(std::string_view name, std::string_view value) {
  MakeRoom();
  lines_.insert(lines_.begin(), Line{CanonicalName(name), std::string(value)});
}

void Fields::Set(std::string_view name, std::string_view value) {
  Del(name);
  MakeRoom();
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

size_t Fields::Count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                           [&](const Line& l) { return EqualFold(l.name, name); }));
}

std::vector<std::string_view> Fields::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Line& l : lines_) {
    if (EqualFold(l.name, name)) out.push_back(l.value);
  }
  return out;
}

bool Request::ReserveReply(uint64_t bytes) {
  if (TryReserveReply(bytes)) return true;
  reply_refused = true;
  return false;
}

bool Request::TryReserveReply(uint64_t bytes) {
  return reply_reservation == nullptr || reply_reservation->Cover(bytes);
}

}  // namespace ciconfig::http
