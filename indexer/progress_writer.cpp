/*
 * Passes progress records from the caller to a background thread through a single pending slot
 * guarded by a mutex. One condition variable serves both sides: the loop waits on it for a record
 * or the stop, and flush for an empty slot with no write running, hence notify_all throughout.
 */
#include "indexer/progress_writer.h"

#include "storage/export_progress.h"

namespace kivrel::indexer {

// thread_ is declared last, so the mutex, the slot and the flags exist before the loop starts.
ProgressWriter::ProgressWriter(std::filesystem::path path)
    : path_(std::move(path)), thread_([this] { loop(); }) {}

ProgressWriter::~ProgressWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ProgressWriter::write(std::string status, std::int64_t current, std::int64_t total,
                           std::string message, std::string detail, std::vector<std::string> logs,
                           std::optional<std::string> error) {
  {
    std::lock_guard lock(mutex_);
    pending_ = Record{std::move(status), current,         total,           std::move(message),
                      std::move(detail), std::move(logs), std::move(error)};
  }
  changed_.notify_all();
}

void ProgressWriter::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pending_ && !writing_; });
}

void ProgressWriter::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    if (!pending_) return;  // stopping with nothing left to write
    Record r = std::move(*pending_);
    pending_.reset();
    writing_ = true;
    // Unlocked during the file write, so write() can refill the slot meanwhile; writing_ tells
    // flush that the record taken is not finished.
    lock.unlock();
    write_progress(path_, r.status, r.current, r.total, r.message, r.detail, r.logs, 0, r.error);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

}  // namespace kivrel::indexer
