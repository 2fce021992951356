#pragma once

// The messages of mbox files, remembered between runs so that a refresh over files that have
// not changed reads none of them: where each message lies, its "From " line date and the dates
// its headers give. A file's entry holds only while the file keeps the inode, size and
// modification and change times it had when it was listed; a file appended to or rewritten is
// listed again from its first byte. A cache file that is missing, of another format, written
// under another TZ or damaged is not used at all.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivrel::outlook::files {

class MboxCache {
 public:
  struct Stamp {
    std::uint64_t inode = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Message {
    std::uint64_t offset = 0, length = 0;
    std::optional<std::int64_t> file_time, sent, received;
    bool operator==(const Message&) const = default;
  };

  // Reads file when first used; saves on destruction when anything changed (a failure to save
  // only costs the next run its shortcut).
  explicit MboxCache(std::filesystem::path file);
  ~MboxCache();
  MboxCache(const MboxCache&) = delete;
  MboxCache& operator=(const MboxCache&) = delete;

  // The stamp of a regular file, or nothing when it cannot be looked at.
  static std::optional<Stamp> stamp_of(const std::string& path);

  // The remembered messages of the file under key while its stamp still matches, else null.
  const std::vector<Message>* lookup(const std::string& key, const Stamp& stamp);
  // Remembers a file's messages, listed between two looks at its stamp that agree. A file
  // changed in the last few seconds is not remembered: a change within the same clock tick
  // could leave its times as they were.
  void record(const std::string& key, const Stamp& stamp, std::vector<Message> messages);

  // Writes the cache atomically when it changed. Never throws.
  void save() noexcept;

 private:
  struct File {
    Stamp stamp;
    std::vector<Message> messages;
  };
  void load();

  std::filesystem::path file_;
  bool loaded_ = false, dirty_ = false;
  std::map<std::string, File> files_;
};

}  // namespace kivrel::outlook::files
