/*
 * Lets one run at a time work on a snapshot through an flock on a file beside it. The constructor
 * takes the lock and the destructor closes the descriptor, so the hold lasts as long as the
 * object. is_held probes the same file through a descriptor of its own.
 */
#include "indexer/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "foundation/private_files.h"

namespace kivrel::indexer {

std::filesystem::path RunLock::lock_file_for(const std::filesystem::path& snapshot_file) {
  return snapshot_file.string() + ".lock";
}

bool RunLock::is_held(const std::filesystem::path& snapshot_file) {
  const int fd = ::open(lock_file_for(snapshot_file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // no run has ever locked here
  // Other flock errors count as not held. errno is read before close can overwrite it.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also releases the lock when this probe took it
  return held;
}

RunLock::RunLock(const std::filesystem::path& snapshot_file) {
  const std::filesystem::path path = lock_file_for(snapshot_file);
  fd_ = open_private_file(path, O_RDWR | O_CREAT);
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "Could not open the indexing lock " + path.string());
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  if (errno == EWOULDBLOCK) {
    std::printf(
        "[LOCK] Another indexing run is writing this data directory; waiting for it to "
        "finish...\n");
    std::fflush(stdout);
    int rc;
    // A signal can interrupt the blocking call, which must then be made again.
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      std::printf("[LOCK] Previous indexing run finished; starting this run.\n");
      std::fflush(stdout);
      return;
    }
  }
  // The destructor does not run when the constructor throws, so the descriptor is closed here,
  // after errno is saved.
  const int err = errno;
  ::close(fd_);
  throw std::system_error(err, std::generic_category(),
                          "Could not lock the indexing lock " + path.string());
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}

}  // namespace kivrel::indexer
