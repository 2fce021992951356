/*
 * Appends records to a file through one descriptor and shifts the file into numbered backups when
 * it grows too large. write checks the size before each record, calls roll_over if needed, then
 * writes to the descriptor that leaves. A descriptor of -1 marks a file that could not be
 * reopened, and the next write tries again.
 */
#include "foundation/rotating_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/private_files.h"

namespace kivrel {

namespace {
int open_append(const std::filesystem::path& path) {
  return open_private_file(path, O_WRONLY | O_CREAT | O_APPEND);
}
std::filesystem::path backup_name(const std::filesystem::path& path, int n) {
  return path.string() + "." + std::to_string(n);
}
}  // namespace

std::unique_ptr<RotatingFileWriter> RotatingFileWriter::open(const std::filesystem::path& path,
                                                             std::string& error,
                                                             std::uint64_t max_bytes, int backups) {
  const int fd = open_append(path);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<RotatingFileWriter>(new RotatingFileWriter(path, fd, max_bytes, backups));
}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// The size is asked of the file rather than counted, so bytes from before the opening are
// included.
std::uint64_t RotatingFileWriter::current_size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void RotatingFileWriter::roll_over() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (backups_ <= 0) std::remove(path_.c_str());
  // Runs from the oldest name down so that each target is free: with 2 backups, .2 is removed, .1
  // becomes .2 and the file becomes .1.
  for (int n = backups_; n >= 1; --n) {
    const auto older = backup_name(path_, n);
    const auto newer = n == 1 ? path_ : backup_name(path_, n - 1);
    if (n == backups_) std::remove(older.c_str());
    std::rename(newer.c_str(), older.c_str());
  }
  fd_ = open_append(path_);
}

void RotatingFileWriter::write(std::string_view record) {
  if (fd_ < 0) {
    fd_ = open_append(path_);
    if (fd_ < 0) return;
  }
  const std::uint64_t size = current_size();
  // An empty file is not rolled over, so an oversized record still gets written. With a limit of
  // 100 and 90 bytes present, a record of 10 rolls over and one of 9 does not.
  if (size > 0 && size + record.size() >= max_bytes_) roll_over();
  if (fd_ < 0) return;
  while (!record.empty()) {
    const ssize_t n = ::write(fd_, record.data(), record.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    record.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kivrel
