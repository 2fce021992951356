#pragma once

// The dates of message files, remembered between runs so that sorting a folder whose files
// have not changed opens none of them. An entry holds only while its file keeps the size and
// modification time it had when the dates were read; a cache file that is missing, stale in
// format, written under another TZ or unreadable is simply not used.
//
// A directory is remembered too, by its inode and its modification and change times: while
// they stay, no name in it was added, removed or renamed, so its files need not be looked at
// one by one (Maildir files are written once and only ever renamed).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

  // Reads file when first used. Saves on destruction when anything changed; a failure to save
  // only costs the next run its shortcut.
  explicit DateCache(std::filesystem::path file);
  ~DateCache();
  DateCache(const DateCache&) = delete;
  DateCache& operator=(const DateCache&) = delete;

  // The file's stamp, or nothing when it cannot be looked at. Safe from several threads.
  static std::optional<Stamp> stamp_of(const std::string& path);

  // The stamp of an open directory, or nothing when it cannot be looked at.
  static std::optional<DirStamp> dir_stamp_of(int dir_fd);

  // Loads the file once; call on the owning thread before lookups from workers.
  void load();
  // The remembered dates of path when its stamp still matches. Safe from several threads
  // between load() and the next record() or forget_unseen().
  const Dates* lookup(const std::string& path, const Stamp& stamp) const;
  // Whether dir had this stamp when it was last remembered, its files unchanged since.
  bool unchanged(const std::string& dir, const DirStamp& stamp) const;
  // The remembered dates of a file in an unchanged directory, whatever its stamp now. Safe
  // from several threads like lookup().
  const Dates* lookup_unchecked(const std::string& path) const;
  // Remembers dir's stamp, taken before its files were listed, once every file in it was
  // looked up or recorded (owning thread only). A stamp of the last few seconds is not
  // remembered: a change within the same clock tick could leave the times as they were.
  void record_dir(const std::string& dir, const DirStamp& stamp);

  // Remembers the dates read from path (owning thread only). Paths with a tab or a line break
  // are not remembered.
  void record(const std::string& path, const Stamp& stamp, const Dates& dates);
  // Notes that every message file in dirs was looked up or recorded: entries there that were
  // not (deleted files, names changed by a flag) are dropped when saving.
  void scanned(const std::vector<std::filesystem::path>& dirs);

  // Writes the cache atomically when it changed. Never throws.
  void save() noexcept;

 private:
  struct Entry {
    Stamp stamp;
    Dates dates;
    mutable bool seen = false;  // set by lookup(); distinct entries, so workers never share one
  };
  std::filesystem::path file_;
  bool loaded_ = false, dirty_ = false;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, DirStamp> dirs_;
  // Looked up by the directory part of each remembered path, without copying it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, TextHash, std::equal_to<>> scanned_dirs_;
};

}  // namespace kivrel::outlook::files
