/*
 * Opens mailbox files read-only and reads bytes from them by position. A ReadOnlyFile owns one
 * descriptor from constructor to destructor and takes size and time once, at opening. Both free
 * functions open such a file for the length of one call and return what read_at gathered.
 */
#include "outlook/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "outlook/outlook.h"

namespace kivrel::outlook::files {

namespace {

int open_read_only(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  // Linux refuses O_NOATIME with EPERM to a caller who does not own the file, so the open is tried
  // again without it.
  if (fd < 0 && errno == EPERM) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw OutlookError(hresult::kNotFound, "Cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::string& path) : fd_(open_read_only(path)) {
  struct stat st {};
  if (fstat(fd_, &st) == 0) {
    size_ = static_cast<std::uint64_t>(st.st_size);
    mtime_ = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  }
}
ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) close(fd_);
}

std::string ReadOnlyFile::read_at(std::uint64_t offset, std::size_t length) const {
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw OutlookError(hresult::kFail, std::string("Read failed: ") + std::strerror(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

std::string read_file(const std::string& path, std::size_t max_bytes) {
  ReadOnlyFile f(path);
  // A size of 0 may also mean that fstat failed, so up to 64 KiB are tried instead of nothing.
  auto size = f.size();
  return f.read_at(
      0, static_cast<std::size_t>(std::min<std::uint64_t>(size ? size : 65536, max_bytes)));
}

std::string read_headers(const std::string& path, std::int64_t* mtime) {
  ReadOnlyFile f(path);
  if (mtime) *mtime = f.mtime();
  std::string out;
  std::size_t chunk = 4096;
  // The limit is tested before each read and the reads double: eight give 1,044,480 bytes, still
  // under 1 MiB, so a ninth can bring the total to 2,093,056.
  while (out.size() < (1u << 20)) {
    std::string more = f.read_at(out.size(), chunk);
    out += more;
    if (more.size() < chunk) break;
    if (out.find("\n\n") != std::string::npos || out.find("\n\r\n") != std::string::npos) break;
    chunk *= 2;
  }
  return out;
}

}  // namespace kivrel::outlook::files
