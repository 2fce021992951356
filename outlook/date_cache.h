#pragma once

// The dates of message files, remembered between runs so that sorting a folder whose files
// have not changed opens none of them. An entry holds only while its file keeps the size and
// modification time it had when the dates were read; a cache file that is missing, stale in
// format, written under another TZ or unreadable is simply not used.
//
// A directory is remembered too, by its inode and its modification and change times: while
// they stay, no name in it was added, removed or renamed, so its files need not be looked at
// one by one (Maildir files are written once and only ever renamed).
//
// Entries are kept per directory, by file name, and the names of a loaded cache point into
// the loaded text: a million messages cost no million small allocations.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kivrel::outlook::files {

class DateCache {
 public:
  struct Stamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct DirStamp {
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const DirStamp&) const = default;
  };
  struct Dates {
    std::optional<std::int64_t> sent, received;
  };

  struct Entry {
    Stamp stamp;
    Dates dates;
    mutable bool seen = false;  // set by lookups; distinct entries, so workers never share one
  };
  // One directory's remembered files.
  struct Dir {
    std::optional<DirStamp> stamp;  // set when its times vouch for its names
    std::unordered_map<std::string_view, Entry> entries;
    bool scanned = false;  // every file in it was looked up or recorded this run
  };

  // Reads file when first used. Saves on destruction when anything changed; a failure to save
  // only costs the next run its shortcut.
  explicit DateCache(std::filesystem::path file);
  ~DateCache();
  DateCache(const DateCache&) = delete;
  DateCache& operator=(const DateCache&) = delete;

  // The file's stamp, or nothing when it cannot be looked at. Safe from several threads.
  static std::optional<Stamp> stamp_of(const std::string& path);
  // The same for a file named within an open directory, without walking the whole path.
  static std::optional<Stamp> stamp_at(int dir_fd, const char* name);
  // The stamp of an open directory, or nothing when it cannot be looked at.
  static std::optional<DirStamp> dir_stamp_of(int dir_fd);

  // Loads the file once; call on the owning thread before lookups from workers.
  void load();
  // Starts loading on a thread of its own, so that listing the first folder and reading the
  // cache overlap; load() then waits for it.
  void load_in_background();
  // The remembered files of dir (empty when none), owning thread only. Stays valid for the
  // cache's life.
  Dir& dir(const std::string& dir);

  // Whether the directory had this stamp when it was last remembered, its names unchanged.
  static bool unchanged(const Dir& d, const DirStamp& stamp) { return d.stamp == stamp; }
  // The remembered dates of a file when its stamp still matches. Safe from several threads
  // between load() and the next record().
  static const Dates* lookup(const Dir& d, std::string_view name, const Stamp& stamp);
  // The remembered dates of a file in an unchanged directory, whatever its stamp now.
  static const Dates* lookup_unchecked(const Dir& d, std::string_view name);
  // Remembers the dates read from a file (owning thread only). Names with a tab or a line
  // break are not remembered.
  void record(Dir& d, std::string_view name, const Stamp& stamp, const Dates& dates);
  // Remembers the directory's stamp, taken before its files were listed, once every file in
  // it was looked up or recorded (owning thread only). A stamp of the last few seconds is not
  // remembered: a change within the same clock tick could leave the times as they were.
  void record_dir(Dir& d, const DirStamp& stamp);
  // Notes that every message file in d was looked up or recorded: entries there that were
  // not (deleted files, names changed by a flag) are dropped when saving.
  static void scanned(Dir& d) { d.scanned = true; }

  // By whole path (the directory is everything before the last '/').
  const Dates* lookup(const std::string& path, const Stamp& stamp);
  void record(const std::string& path, const Stamp& stamp, const Dates& dates);

  // Writes the cache atomically when it changed. Never throws.
  void save() noexcept;

 private:
  std::filesystem::path file_;
  void read();

  bool loaded_ = false, dirty_ = false;
  std::future<void> loading_;
  std::string text_;               // the loaded cache; loaded names point into it
  std::deque<std::string> names_;  // names recorded since
  std::unordered_map<std::string, std::unique_ptr<Dir>> dirs_;
};

}  // namespace kivrel::outlook::files
