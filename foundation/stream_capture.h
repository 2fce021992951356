#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/logging.h"

namespace kivrel::logging {

// Turns a byte stream into log records, one per line: trailing white space removed, lines
// that are empty or blank dropped, leading white space kept. Not thread-safe: one reader
// feeds it.
class StreamToLogger {
 public:
  using Emit = std::function<void(Level, std::string_view)>;
  StreamToLogger(Level level, Emit emit) : level_(level), emit_(std::move(emit)) {}

  // Emits every complete line; text after the last line feed stays pending.
  void write(std::string_view text);
  // Emits the pending partial line unless it is only white space, which then stays pending
  // and becomes the start of the next line.
  void flush();
  const std::string& pending() const { return pending_; }

 private:
  Level level_;
  Emit emit_;
  std::string pending_;
};

// Captures the process's standard output and standard error at the descriptor level, so the
// writes of libraries and of C stdio are caught too: both descriptors become pipes read by one
// thread, which logs standard output at INFO and standard error at WARNING, and, when `tee` is
// set, also passes the bytes on to the real streams.
class StreamCapture {
 public:
  // `real_stdout` and `real_stderr` are duplicates of the original descriptors, owned by the
  // caller. nullptr with `error` set when the pipes cannot be installed (nothing is changed).
  static std::unique_ptr<StreamCapture> start(int real_stdout, int real_stderr, bool tee,
                                              std::string& error);
  ~StreamCapture();

  // Puts the real streams back, logs what is still in the pipes (and partial lines), and ends
  // the reader. Safe to call more than once; does nothing on the reader thread itself.
  void stop();

  // Asks the reader to log what has been written so far, a line without its end included (a
  // prompt awaiting input). Call after flushing stdio; returns at once.
  void flush_partial_lines();

 private:
  StreamCapture() = default;
  void run();

  int real_fds_[2] = {-1, -1};
  int pipe_read_[2] = {-1, -1};
  int wake_fd_ = -1;
  int flush_fd_ = -1;
  bool tee_ = false;
  std::atomic<bool> stopped_{false};
  std::thread reader_;
};

}  // namespace kivrel::logging
