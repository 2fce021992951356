/*
 * Writes the contents to a temporary file beside the target and renames it into place, returning
 * errors as text. Two small guards own what must be undone, the descriptor and the temporary name,
 * so an early return closes and unlinks without further code.
 */
#include "storage/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kivrel {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close is reported; the destructor then does nothing.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Removes the temporary file unless the rename consumed it.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// Reads errno, so call it straight after the failing step. The text is built before the guards'
// destructors run, so their close and unlink cannot change the reason.
std::string failure(const char* step, const std::string& path) {
  return std::string(step) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string atomic_replace_file(const std::filesystem::path& path, std::string_view contents) {
  const std::string target = path.string();
  const std::string tmp = target + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failure("cannot create", tmp);
  TempFileGuard guard(tmp);

  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("cannot write", tmp);
    }
    // write may take fewer bytes than asked: with 10 left and 4 written, 6 remain from p + 4.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Comes before the rename so that the target's name does not point to data not yet on disk.
  if (::fsync(fd.get()) != 0) return failure("cannot flush", tmp);
  if (fd.close() != 0) return failure("cannot close", tmp);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failure("cannot replace", target);
  guard.release();

  // The rename is durable only once the directory entry is on disk.
  std::filesystem::path dir = path.parent_path();
  // A bare file name has no parent, and opening an empty path fails.
  if (dir.empty()) dir = ".";
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace kivrel
