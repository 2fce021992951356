#pragma once

#include <filesystem>

namespace kivrel::indexer {

// Exclusive hold on a data directory's snapshot for the whole of one indexing run. It is an
// flock on "<snapshot>.lock": each hold opens the file anew, so a second run waits both in this
// process (launcher run, then an interface refresh) and in another process. The kernel drops the
// lock when the holder dies, so a crashed run never leaves it stuck.
class RunLock {
 public:
  // Waits until no other run holds the lock. Prints one line when it has to wait.
  // Throws std::system_error when the lock file cannot be opened.
  explicit RunLock(const std::filesystem::path& snapshot_file);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  static std::filesystem::path lock_file_for(const std::filesystem::path& snapshot_file);
  // Whether a run holds the lock now, without waiting or creating the lock file; for callers
  // that refuse a run rather than queue it.
  static bool is_held(const std::filesystem::path& snapshot_file);

 private:
  int fd_ = -1;
};

}  // namespace kivrel::indexer
