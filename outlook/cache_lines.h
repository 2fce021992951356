#pragma once

// The line format the mailbox layer's caches share: a header line naming the cache's kind and
// the TZ it was written under, then tab-separated fields, "-" for a value not known.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kivrel::outlook::files::cache_lines {

// Dates without a zone may be read in local time, so a cache written under another TZ is not
// trusted: the TZ is part of the header a reader compares.
inline std::string header_line(std::string_view kind_and_version) {
  const char* tz = std::getenv("TZ");
  std::string line(kind_and_version);
  line += '\t';
  line += tz ? tz : "";
  for (char& c : line)
    if (c == '\n') c = ' ';
  return line + '\n';
}

inline bool next_field(std::string_view& rest, std::string_view& field, char end) {
  const auto at = rest.find(end);
  if (at == std::string_view::npos) return false;
  field = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  return true;
}

template <typename T>
bool number(std::string_view text, T& out) {
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

inline bool optional_number(std::string_view text, std::optional<std::int64_t>& out) {
  if (text == "-") {
    out.reset();
    return true;
  }
  std::int64_t v = 0;
  if (!number(text, v)) return false;
  out = v;
  return true;
}

// How old a file's or directory's times must be before they vouch for its content.
inline constexpr std::int64_t kSettledNs = 2'000'000'000;

inline std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace kivrel::outlook::files::cache_lines
