#pragma once

#include <string_view>

// HTTP field values: optional white space (space and tab) around values, and comma-separated
// lists of them.
namespace kivrel::api {

inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `visit` with each item of a comma-separated list, trimmed; stops and returns false as
// soon as `visit` does.
template <typename Visit>
bool each_list_item(std::string_view list, Visit&& visit) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    if (!visit(trim_ows(list.substr(pos, comma - pos)))) return false;
    pos = comma + 1;
  }
  return true;
}

}  // namespace kivrel::api
