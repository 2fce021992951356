/*
 * Remembers the sent and received dates of mail files between runs, so that an unchanged file need
 * not be parsed again. The cache file is read once, in the background or on first need, into one
 * table per directory; lookups and records then work on those tables, and save() writes them back
 * if anything changed. Call load() before using the tables, since a background read fills them
 * without a lock. Entry names are views into the loaded text or into `names_`, so both must
 * outlive the tables.
 */
#include "outlook/date_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <system_error>

#include "foundation/atomic_file.h"
#include "outlook/cache_lines.h"
#include "outlook/file_reader.h"

namespace kivrel::outlook::files {

using namespace cache_lines;

DateCache::DateCache(std::filesystem::path file) : file_(std::move(file)) {}

DateCache::~DateCache() {
  // The background read uses this object's members, so it must end before they are saved or
  // destroyed. wait() is used because get() would rethrow a failure inside the destructor.
  if (loading_.valid()) loading_.wait();
  save();
}

namespace {

// Size and modification time together identify a file's content. Times become one nanosecond
// count: 5 s and 7 ns give 5000000007. Anything but a regular file has no stamp.
std::optional<DateCache::Stamp> stamp_from(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return DateCache::Stamp{
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<DateCache::Stamp> DateCache::stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

std::optional<DateCache::Stamp> DateCache::stamp_at(int dir_fd, const char* name) {
  struct stat st {};
  // Flag 0 follows symbolic links, as stat() does in stamp_of(), so both give the same stamp for
  // the same file.
  if (::fstatat(dir_fd, name, &st, 0) != 0) return std::nullopt;
  return stamp_from(st);
}

std::optional<DateCache::DirStamp> DateCache::dir_stamp_of(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirStamp{static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

void DateCache::load_in_background() {
  if (loaded_ || loading_.valid()) return;
  try {
    loading_ = std::async(std::launch::async, [this] { read(); });
  } catch (const std::system_error&) {
    // No thread to spare: load() reads it when first needed.
  }
}

void DateCache::load() {
  if (loaded_) return;
  if (loading_.valid()) {
    // get() waits for the reader and passes on anything it threw; in that case `loaded_` stays
    // false.
    loading_.get();
  } else {
    read();
  }
  loaded_ = true;
}

// The text: the header line, then each directory as a line "\t{dir}\t{inode}\t{mtime}\t{ctime}"
// ("-" for each of the three when its times vouch for nothing) followed by one line per file
// "{name}\t{size}\t{mtime}\t{sent}\t{received}". Paths and names never hold a tab.
void DateCache::read() {
  try {
    text_ = read_file(file_.string(), std::size_t{1} << 31);
  } catch (const std::exception&) {
    return;  // no cache yet
  }
  const std::string header = header_line("kivrel-mail-dates 3");
  if (text_.compare(0, header.size(), header) != 0) {
    text_.clear();
    dirty_ = true;  // another format or TZ: replaced by this run's dates
    return;
  }
  std::string_view rest(text_);
  rest.remove_prefix(header.size());
  Dir* current = nullptr;
  const auto damaged = [&] {  // trust none of it
    // The tables go first because their keys point into `text_`.
    dirs_.clear();
    text_.clear();
    dirty_ = true;
  };
  while (!rest.empty()) {
    // A leading tab marks a directory line; file lines start with the name.
    if (rest.front() == '\t') {
      rest.remove_prefix(1);
      std::string_view dir, inode, mtime, ctime;
      if (!next_field(rest, dir, '\t') || !next_field(rest, inode, '\t') ||
          !next_field(rest, mtime, '\t') || !next_field(rest, ctime, '\n'))
        return damaged();
      auto& slot = dirs_[std::string(dir)];
      if (!slot) slot = std::make_unique<Dir>();
      current = slot.get();
      // Room for the section's lines up front: a large folder's map is not rebuilt as it grows.
      const std::size_t section = std::min(rest.find("\n\t"), rest.size());
      // The last section has no "\n\t" after it, hence the min() with the remaining size. The
      // count is only a capacity hint and need not be exact.
      current->entries.reserve(current->entries.size() +
                               static_cast<std::size_t>(std::count(
                                   rest.begin(), rest.begin() + static_cast<long>(section), '\n')));
      // All three must be "-" for a directory without a stamp. A mix such as "12", "-", "5" fails
      // in number() and discards the whole cache.
      if (inode != "-" || mtime != "-" || ctime != "-") {
        DirStamp d;
        if (!number(inode, d.inode) || !number(mtime, d.mtime_ns) || !number(ctime, d.ctime_ns))
          return damaged();
        current->stamp = d;
      }
      continue;
    }
    std::string_view name, size, mtime, sent, received;
    Entry e;
    // The reads run left to right, each moving `rest` past its field. A file line before any
    // directory line, or a last line cut off before its newline, also counts as damage.
    if (!current || !next_field(rest, name, '\t') || !next_field(rest, size, '\t') ||
        !next_field(rest, mtime, '\t') || !next_field(rest, sent, '\t') ||
        !next_field(rest, received, '\n') || !number(size, e.stamp.size) ||
        !number(mtime, e.stamp.mtime_ns) || !optional_number(sent, e.dates.sent) ||
        !optional_number(received, e.dates.received))
      return damaged();
    current->entries.insert_or_assign(name, e);
  }
}

// Each Dir is allocated on its own, so the returned reference stays valid while `dirs_` grows.
DateCache::Dir& DateCache::dir(const std::string& dir) {
  auto& slot = dirs_[dir];
  if (!slot) slot = std::make_unique<Dir>();
  return *slot;
}

// A different stamp means the file changed, so its old dates are withheld and the entry is not
// marked as seen. The returned pointer refers into the table and lasts only as long as the entry.
const DateCache::Dates* DateCache::lookup(const Dir& d, std::string_view name, const Stamp& stamp) {
  const auto it = d.entries.find(name);
  if (it == d.entries.end() || !(it->second.stamp == stamp)) return nullptr;
  it->second.seen = true;
  return &it->second.dates;
}

// Compares no stamp: the caller must already have grounds to believe the file is unchanged.
const DateCache::Dates* DateCache::lookup_unchecked(const Dir& d, std::string_view name) {
  const auto it = d.entries.find(name);
  if (it == d.entries.end()) return nullptr;
  it->second.seen = true;
  return &it->second.dates;
}

void DateCache::record(Dir& d, std::string_view name, const Stamp& stamp, const Dates& dates) {
  // A tab or newline in the name would break the line format, so such a file is never cached.
  if (name.find_first_of("\t\n") != std::string_view::npos) return;
  Entry e{stamp, dates};
  e.seen = true;
  const auto it = d.entries.find(name);
  if (it != d.entries.end()) {
    it->second = e;
  } else {
    // The caller's `name` may be short-lived, so a new key needs its own copy in `names_`. An
    // existing entry keeps the key it has.
    d.entries.emplace(names_.emplace_back(name), e);
  }
  dirty_ = true;
}

void DateCache::record_dir(Dir& d, const DirStamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t settled = nanoseconds(now) - kSettledNs;
  // A directory changed moments ago could change again without its times moving. At 10 s the limit
  // is 8 s: a time of 9 s, or exactly 8 s, drops the stored stamp, while 7 s is accepted.
  if (stamp.mtime_ns >= settled || stamp.ctime_ns >= settled) {
    if (d.stamp) {
      d.stamp.reset();
      dirty_ = true;
    }
    return;
  }
  if (d.stamp == stamp) return;
  d.stamp = stamp;
  dirty_ = true;
}

namespace {

// "/m/a.eml" gives "/m" and "a.eml"; without a slash the directory is empty. The name is a view
// into `path`, which must outlive it.
std::pair<std::string, std::string_view> split_path(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash), std::string_view(path).substr(slash + 1)};
}

}  // namespace

const DateCache::Dates* DateCache::lookup(const std::string& path, const Stamp& stamp) {
  const auto [d, name] = split_path(path);
  // Uses find() where record() uses dir(), so asking about an unknown directory does not create a
  // table for it.
  const auto it = dirs_.find(d);
  return it == dirs_.end() ? nullptr : lookup(*it->second, name, stamp);
}

void DateCache::record(const std::string& path, const Stamp& stamp, const Dates& dates) {
  const auto [d, name] = split_path(path);
  record(dir(d), name, stamp, dates);
}

void DateCache::save() noexcept {
  try {
    for (auto& [path, d] : dirs_) {
      // Only in a scanned directory does an unseen entry mean that the file is gone; elsewhere it
      // may simply not have been asked for.
      if (!d->scanned) continue;
      for (auto it = d->entries.begin(); it != d->entries.end();) {
        if (!it->second.seen) {
          it = d->entries.erase(it);
          dirty_ = true;
        } else {
          ++it;
        }
      }
    }
    if (!dirty_ || file_.empty()) return;
    std::string out = header_line("kivrel-mail-dates 3");
    std::size_t entries = 0;
    for (const auto& [path, d] : dirs_) entries += d->entries.size();
    out.reserve(out.size() + entries * 90 + dirs_.size() * 120);
    // The longest 64-bit value takes 20 characters, sign included, so to_chars always has room.
    char number_text[24];
    const auto put = [&](auto v) {
      const auto r = std::to_chars(number_text, number_text + sizeof number_text, v);
      out.append(number_text, r.ptr);
    };
    for (const auto& [path, d] : dirs_) {
      if (path.find_first_of("\t\n") != std::string::npos) continue;
      // An empty directory is still written when it has a stamp, since the stamp itself is worth
      // keeping.
      if (d->entries.empty() && !d->stamp) continue;
      out += '\t';
      out += path;
      if (d->stamp) {
        out += '\t';
        put(d->stamp->inode);
        out += '\t';
        put(d->stamp->mtime_ns);
        out += '\t';
        put(d->stamp->ctime_ns);
        out += '\n';
      } else {
        out += "\t-\t-\t-\n";
      }
      for (const auto& [name, e] : d->entries) {
        out += name;
        out += '\t';
        put(e.stamp.size);
        out += '\t';
        put(e.stamp.mtime_ns);
        out += '\t';
        if (e.dates.sent)
          put(*e.dates.sent);
        else
          out += '-';
        out += '\t';
        if (e.dates.received)
          put(*e.dates.received);
        else
          out += '-';
        out += '\n';
      }
    }
    write_file_atomically(file_, out);
    // Reached only after the write succeeded; if it threw, the flag stays set and a later save()
    // tries again.
    dirty_ = false;
  } catch (...) {
    // A cache that cannot be written only costs the next run its shortcut.
  }
}

}  // namespace kivrel::outlook::files
