#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kivrel {

// Appends records to a file and rolls it over to name.1, name.1 to name.2 (the oldest dropped)
// when the next record would bring it to the size limit or beyond. Not thread-safe: the root
// logger writes through it under its lock.
class RotatingFileWriter {
 public:
  static constexpr std::uint64_t kDefaultMaxBytes = 5'242'880;
  static constexpr int kDefaultBackups = 2;

  // Opens for appending; nullptr with `error` set when the file cannot be opened.
  static std::unique_ptr<RotatingFileWriter> open(const std::filesystem::path& path,
                                                  std::string& error,
                                                  std::uint64_t max_bytes = kDefaultMaxBytes,
                                                  int backups = kDefaultBackups);
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Writes the record whole. A file that cannot be reopened after a roll-over drops records
  // until the next roll-over attempt succeeds.
  void write(std::string_view record);
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  RotatingFileWriter(std::filesystem::path path, int fd, std::uint64_t max_bytes, int backups)
      : path_(std::move(path)), fd_(fd), max_bytes_(max_bytes), backups_(backups) {}
  std::uint64_t current_size() const;
  void roll_over();

  std::filesystem::path path_;
  int fd_;
  std::uint64_t max_bytes_;
  int backups_;
};

}  // namespace kivrel
