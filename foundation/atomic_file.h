#pragma once

#include <filesystem>
#include <string_view>

namespace kivrel {

// Replaces `path` whole with `content`: writes a temporary file of this writer's own beside it
// (see AtomicTempFile), flushes and fsyncs it, renames it over `path` and fsyncs the folder,
// so readers see the old file or the new one, never a part. The temporary file is removed on
// every failure path, and a failure is reported only when `path` was left as it was. The file
// is private (0600) whatever the umask.
// Throws std::system_error naming the failed step.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// A new private file beside `target`, named "<target>.tmp.<pid>.<n>" with a number no other
// writer of this process uses, and created exclusively, so that writers in several processes
// never share or remove one another's file. Creating one also removes the leftovers of
// writers that were killed (their process is gone) and of earlier versions ("<target>.tmp").
// commit() moves it over the target; without commit() it is removed.
class AtomicTempFile {
 public:
  // Throws std::system_error when the file cannot be created.
  explicit AtomicTempFile(std::filesystem::path target);
  ~AtomicTempFile();
  AtomicTempFile(const AtomicTempFile&) = delete;
  AtomicTempFile& operator=(const AtomicTempFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return tmp_; }
  // Writes all of `bytes`; throws std::system_error.
  void write(std::string_view bytes);
  // fsync, close, rename over the target, fsync of the folder. Throws std::system_error, and
  // then the target is unchanged; a folder that cannot be synced after the rename is no
  // failure, since the new file is in place.
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path tmp_;
  int fd_ = -1;
  bool committed_ = false;
};

// An exclusive advisory lock (flock) on "<target>.lock", a file that is never renamed or
// removed, so every process that changes `target` by read-modify-write meets the same lock
// (a lock on the target itself would be lost with the inode a rename replaces). Held until
// destruction. Blocks while another holder has it; throws std::system_error when the lock
// file cannot be opened.
class TargetLock {
 public:
  explicit TargetLock(const std::filesystem::path& target);
  ~TargetLock();
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kivrel
