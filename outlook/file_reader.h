#pragma once

// Read-only access to mailbox files. Every open is O_RDONLY (with O_NOATIME where the kernel
// allows it), so reading mail never changes a source.

#include <cstdint>
#include <optional>
#include <string>

namespace kivrel::outlook::files {

class ReadOnlyFile {
 public:
  // Throws OutlookError when the file cannot be opened.
  explicit ReadOnlyFile(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Up to length bytes at offset (fewer at the end of the file). Safe from several threads.
  std::string read_at(std::uint64_t offset, std::size_t length) const;
  // Size and modification time (seconds since the epoch) as of opening.
  std::uint64_t size() const { return size_; }
  std::int64_t mtime() const { return mtime_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtime_ = 0;
};

// The whole file, at most max_bytes of it. Throws OutlookError.
std::string read_file(const std::string& path, std::size_t max_bytes);
// The header block of a message file (read in growing chunks until the blank line), plus the
// file's modification time. Throws OutlookError.
std::string read_headers(const std::string& path, std::int64_t* mtime);

}  // namespace kivrel::outlook::files
