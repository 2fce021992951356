#include "outlook/date_cache.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "foundation/atomic_file.h"
#include "outlook/file_reader.h"

namespace kivrel::outlook::files {

namespace {

// Dates without a zone may be read in local time, so a cache written under another TZ is not
// trusted.
std::string header_line() {
  const char* tz = std::getenv("TZ");
  std::string line = "kivrel-mail-dates 2\t";
  line += tz ? tz : "";
  for (char& c : line)
    if (c == '\n') c = ' ';
  return line + '\n';
}

bool next_field(std::string_view& rest, std::string_view& field, char end) {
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

bool optional_number(std::string_view text, std::optional<std::int64_t>& out) {
  if (text == "-") {
    out.reset();
    return true;
  }
  std::int64_t v = 0;
  if (!number(text, v)) return false;
  out = v;
  return true;
}

void append_optional(std::string& out, const std::optional<std::int64_t>& v) {
  if (v) {
    out += std::to_string(*v);
  } else {
    out += '-';
  }
}

// How old a directory's times must be before they vouch for its content.
constexpr std::int64_t kSettledNs = 2'000'000'000;

}  // namespace

DateCache::DateCache(std::filesystem::path file) : file_(std::move(file)) {}

DateCache::~DateCache() {
  save();
}

std::optional<DateCache::Stamp> DateCache::stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::optional<DateCache::DirStamp> DateCache::dir_stamp_of(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirStamp{static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

void DateCache::load() {
  if (loaded_) return;
  loaded_ = true;
  std::string text;
  try {
    text = read_file(file_.string(), std::size_t{1} << 30);
  } catch (const std::exception&) {
    return;  // no cache yet
  }
  const std::string header = header_line();
  if (text.compare(0, header.size(), header) != 0) {
    dirty_ = true;  // another format or TZ: replaced by this run's dates
    return;
  }
  std::string_view rest(text);
  rest.remove_prefix(header.size());
  while (!rest.empty()) {
    if (rest.front() == '\t') {  // a directory: paths never hold a tab
      rest.remove_prefix(1);
      std::string_view dir, inode, mtime, ctime;
      DirStamp d;
      if (!next_field(rest, dir, '\t') || !next_field(rest, inode, '\t') ||
          !next_field(rest, mtime, '\t') || !next_field(rest, ctime, '\n') ||
          !number(inode, d.inode) || !number(mtime, d.mtime_ns) || !number(ctime, d.ctime_ns)) {
        entries_.clear();
        dirs_.clear();
        dirty_ = true;
        return;
      }
      dirs_.insert_or_assign(std::string(dir), d);
      continue;
    }
    std::string_view path, size, mtime, sent, received;
    Entry e;
    if (!next_field(rest, path, '\t') || !next_field(rest, size, '\t') ||
        !next_field(rest, mtime, '\t') || !next_field(rest, sent, '\t') ||
        !next_field(rest, received, '\n') || !number(size, e.stamp.size) ||
        !number(mtime, e.stamp.mtime_ns) || !optional_number(sent, e.dates.sent) ||
        !optional_number(received, e.dates.received)) {
      entries_.clear();  // damaged: trust none of it
      dirs_.clear();
      dirty_ = true;
      return;
    }
    entries_.insert_or_assign(std::string(path), e);
  }
}

const DateCache::Dates* DateCache::lookup(const std::string& path, const Stamp& stamp) const {
  const auto it = entries_.find(path);
  if (it == entries_.end() || !(it->second.stamp == stamp)) return nullptr;
  it->second.seen = true;
  return &it->second.dates;
}

bool DateCache::unchanged(const std::string& dir, const DirStamp& stamp) const {
  const auto it = dirs_.find(dir);
  return it != dirs_.end() && it->second == stamp;
}

const DateCache::Dates* DateCache::lookup_unchecked(const std::string& path) const {
  const auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  it->second.seen = true;
  return &it->second.dates;
}

void DateCache::record_dir(const std::string& dir, const DirStamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t settled =
      static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - kSettledNs;
  const auto it = dirs_.find(dir);
  if (dir.find_first_of("\t\n") != std::string::npos || stamp.mtime_ns >= settled ||
      stamp.ctime_ns >= settled) {
    if (it != dirs_.end()) {
      dirs_.erase(it);
      dirty_ = true;
    }
    return;
  }
  if (it != dirs_.end() && it->second == stamp) return;
  dirs_.insert_or_assign(dir, stamp);
  dirty_ = true;
}

void DateCache::record(const std::string& path, const Stamp& stamp, const Dates& dates) {
  if (path.find_first_of("\t\n") != std::string::npos) return;
  Entry e{stamp, dates};
  e.seen = true;
  entries_.insert_or_assign(path, e);
  dirty_ = true;
}

void DateCache::scanned(const std::vector<std::filesystem::path>& dirs) {
  for (const auto& d : dirs) scanned_dirs_.insert(d.string());
}

void DateCache::save() noexcept {
  try {
    if (!scanned_dirs_.empty()) {
      for (auto it = entries_.begin(); it != entries_.end();) {
        const std::string& p = it->first;
        const auto slash = p.rfind('/');
        if (!it->second.seen && slash != std::string::npos &&
            scanned_dirs_.contains(std::string_view(p).substr(0, slash))) {
          it = entries_.erase(it);
          dirty_ = true;
        } else {
          ++it;
        }
      }
    }
    if (!dirty_ || file_.empty()) return;
    std::string out = header_line();
    out.reserve(out.size() + entries_.size() * 120 + dirs_.size() * 80);
    for (const auto& [dir, d] : dirs_) {
      out += '\t';
      out += dir;
      out += '\t';
      out += std::to_string(d.inode);
      out += '\t';
      out += std::to_string(d.mtime_ns);
      out += '\t';
      out += std::to_string(d.ctime_ns);
      out += '\n';
    }
    for (const auto& [path, e] : entries_) {
      out += path;
      out += '\t';
      out += std::to_string(e.stamp.size);
      out += '\t';
      out += std::to_string(e.stamp.mtime_ns);
      out += '\t';
      append_optional(out, e.dates.sent);
      out += '\t';
      append_optional(out, e.dates.received);
      out += '\n';
    }
    write_file_atomically(file_, out);
    dirty_ = false;
  } catch (...) {
    // A cache that cannot be written only costs the next run its shortcut.
  }
}

}  // namespace kivrel::outlook::files
