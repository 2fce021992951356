#include "foundation/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "foundation/private_files.h"

namespace kivrel {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p) {
  throw std::system_error(errno, std::generic_category(), what + " " + p.string());
}

std::atomic<unsigned long long>& temp_counter() {
  static std::atomic<unsigned long long> n{0};
  return n;
}

// The writer's process id of "<name>.tmp.<pid>.<n>", or 0 when `entry` is no such name.
pid_t temp_owner(std::string_view entry, std::string_view prefix) {
  if (entry.substr(0, prefix.size()) != prefix) return 0;
  entry.remove_prefix(prefix.size());
  long long pid = 0;
  const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
  if (ec != std::errc() || end == entry.data() || end == entry.data() + entry.size() ||
      *end != '.' || pid <= 0)
    return 0;
  return static_cast<pid_t>(pid);
}

// Leftovers of killed writers would otherwise pile up beside the target (a snapshot's may be
// large). Only files whose writer is gone are removed: a live writer's process, even another
// user's (EPERM), keeps its file.
void remove_dead_writers_temps(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  ::unlink((target.string() + ".tmp").c_str());  // the single name of earlier versions
  const std::string prefix = name + ".tmp.";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    const pid_t owner = temp_owner(entry, prefix);
    if (owner == 0 || owner == ::getpid()) continue;
    if (::kill(owner, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

}  // namespace

AtomicTempFile::AtomicTempFile(std::filesystem::path target) : target_(std::move(target)) {
  remove_dead_writers_temps(target_);
  const std::string stem = target_.string() + ".tmp." + std::to_string(::getpid()) + ".";
  // O_EXCL never opens a file (or follows a link) someone else put at the name; a taken name
  // (a leftover of a process whose id came back) just moves on to the next number.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp_ = stem + std::to_string(temp_counter().fetch_add(1));
    fd_ = open_private_file(tmp_, O_WRONLY | O_CREAT | O_EXCL);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) fail("cannot create", tmp_);
}

AtomicTempFile::~AtomicTempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(tmp_.c_str());
}

void AtomicTempFile::write(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", tmp_);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void AtomicTempFile::commit() {
  if (::fsync(fd_) != 0) fail("cannot flush", tmp_);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail("cannot close", tmp_);
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) fail("cannot replace", target_);
  committed_ = true;
  std::filesystem::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);  // the rename is done; a folder that cannot sync is no failure
    ::close(d);
  }
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  AtomicTempFile tmp(path);
  tmp.write(content);
  tmp.commit();
}

TargetLock::TargetLock(const std::filesystem::path& target) {
  const std::filesystem::path lock = target.string() + ".lock";
  fd_ = open_private_file(lock, O_RDWR | O_CREAT);
  if (fd_ < 0) fail("cannot open", lock);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd_);
    errno = err;
    fail("cannot lock", lock);
  }
}

TargetLock::~TargetLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}

}  // namespace kivrel
