/*
 * Points descriptors 1 and 2 at pipes and turns what arrives there into log records on a reader
 * thread. start installs the pipes and launches run, which polls them, copies the bytes to the
 * real streams when teeing, and feeds one StreamToLogger per stream. Other threads signal the
 * reader through two event descriptors, one to end it and one to flush partial lines. stop must
 * restore the real streams before waking the reader, so that its last drain finds all the captured
 * text.
 */
#include "foundation/stream_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kivrel::logging {

namespace {

constexpr std::string_view kBlank = " \t\r\v\f";

std::string_view trim_right(std::string_view s) {
  const auto end = s.find_last_not_of(kBlank);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

}  // namespace

void StreamToLogger::write(std::string_view text) {
  // Text left from an earlier chunk comes first: "ab" and then "c\nd" emits "abc" and leaves "d".
  // The erase waits until after the loop because the emitted lines are views into this buffer.
  pending_.append(text);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string_view line = trim_right(std::string_view(pending_).substr(start, nl - start));
    if (!line.empty()) emit_(level_, line);
  }
  pending_.erase(0, start);
}

void StreamToLogger::flush() {
  const std::string_view line = trim_right(pending_);
  if (line.empty()) return;
  emit_(level_, line);
  pending_.clear();
}

std::unique_ptr<StreamCapture> StreamCapture::start(int real_stdout, int real_stderr, bool tee,
                                                    std::string& error) {
  std::unique_ptr<StreamCapture> c(new StreamCapture);
  c->real_fds_[0] = real_stdout;
  c->real_fds_[1] = real_stderr;
  c->tee_ = tee;
  int pipes[2][2] = {{-1, -1}, {-1, -1}};
  auto close_all = [&] {
    for (auto& p : pipes) {
      for (int fd : p) {
        if (fd >= 0) ::close(fd);
      }
    }
  };
  if (::pipe2(pipes[0], O_CLOEXEC) != 0 || ::pipe2(pipes[1], O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    close_all();
    return nullptr;
  }
  c->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  c->flush_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake_fd_ < 0 || c->flush_fd_ < 0) {
    error = std::strerror(errno);
    close_all();
    return nullptr;
  }
  // Text still buffered in stdio was meant for the real streams; unflushed, it would come out into
  // the pipes and be logged.
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(pipes[0][1], STDOUT_FILENO) < 0 || ::dup2(pipes[1][1], STDERR_FILENO) < 0) {
    error = std::strerror(errno);
    ::dup2(real_stdout, STDOUT_FILENO);
    ::dup2(real_stderr, STDERR_FILENO);
    close_all();
    return nullptr;
  }
  // Only descriptors 1 and 2 keep the write ends, so the pipes close with them.
  ::close(pipes[0][1]);
  ::close(pipes[1][1]);
  for (int i = 0; i < 2; ++i) {
    // Non-blocking reads let drain empty a pipe and return to poll instead of waiting for more.
    c->pipe_read_[i] = pipes[i][0];
    ::fcntl(c->pipe_read_[i], F_SETFL, O_NONBLOCK);
  }
  // A pipe makes stdio buffer whole blocks; lines must reach the log as they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The thread starts last because run uses the members set above. Its raw pointer stays usable
  // since the destructor joins the thread through stop.
  c->reader_ = std::thread([raw = c.get()] { raw->run(); });
  return c;
}

StreamCapture::~StreamCapture() {
  stop();
  // Closed here and not in stop, so a flush request that passed its check just before stop still
  // writes to the same open descriptor.
  if (flush_fd_ >= 0) ::close(flush_fd_);
}

void StreamCapture::run() {
  // Signals belong to the main thread; a real stream closed under the tee must give EPIPE
  // here, not end the process.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  StreamToLogger wrappers[2] = {
      StreamToLogger(Level::kInfo, [](Level l, std::string_view m) { log(l, m); }),
      StreamToLogger(Level::kWarning, [](Level l, std::string_view m) { log(l, m); })};
  // One flag per stream: when a real stream fails, only its copying ends, and its text is still
  // logged.
  bool tee[2] = {tee_, tee_};
  char buf[65536];

  // Returns true once every write end is closed, and false when the pipe is merely empty for now
  // or the read fails.
  auto drain = [&](int i) {
    for (;;) {
      const ssize_t n = ::read(pipe_read_[i], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0;  // true at end of file
      const std::string_view chunk(buf, static_cast<size_t>(n));
      if (tee[i]) {
        std::string_view rest = chunk;
        while (!rest.empty()) {
          const ssize_t w = ::write(real_fds_[i], rest.data(), rest.size());
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            tee[i] = false;
            break;
          }
          rest.remove_prefix(static_cast<size_t>(w));
        }
      }
      wrappers[i].write(chunk);
    }
  };

  bool open[2] = {true, true};
  for (;;) {
    pollfd fds[4] = {{pipe_read_[0], POLLIN, 0},
                     {pipe_read_[1], POLLIN, 0},
                     {wake_fd_, POLLIN, 0},
                     {flush_fd_, POLLIN, 0}};
    // poll ignores negative descriptors. A pipe at end of file would otherwise report a hang-up on
    // each round and keep the loop spinning.
    if (!open[0]) fds[0].fd = -1;
    if (!open[1]) fds[1].fd = -1;
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (open[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (drain(i)) open[i] = false;
      }
    }
    // Text that arrived after the drains above is picked up by the final drain below the loop.
    if (fds[2].revents & POLLIN) break;
    if (fds[3].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the counter, so requests made in the meantime merge into one flush and poll
      // does not wake for them again.
      [[maybe_unused]] ssize_t n = ::read(flush_fd_, &count, sizeof count);
      // What was written before the request is in the pipes now.
      for (int i = 0; i < 2; ++i) {
        if (open[i] && drain(i)) open[i] = false;
        wrappers[i].flush();
      }
    }
    if (!open[0] && !open[1]) break;
  }
  // A child process may still hold a write end, so this takes what is there now and does not wait
  // for end of file.
  for (int i = 0; i < 2; ++i) {
    if (open[i]) drain(i);
    wrappers[i].flush();
  }
}

void StreamCapture::stop() {
  // The thread check comes first: the reader cannot join itself, and by turning back before the
  // flag is set it leaves a later stop from another thread effective. The exchange lets one caller
  // through.
  if (std::this_thread::get_id() == reader_.get_id() || stopped_.exchange(true)) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // The real streams first: what is written from here on goes straight to them, and what was
  // written before is in the pipes for the reader's last drain.
  ::dup2(real_fds_[0], STDOUT_FILENO);
  ::dup2(real_fds_[1], STDERR_FILENO);
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  // After a failed start the destructor gets here without a thread, hence the check.
  if (reader_.joinable()) reader_.join();
  for (int& fd : pipe_read_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

void StreamCapture::flush_partial_lines() {
  if (stopped_ || flush_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(flush_fd_, &one, sizeof one);
}

}  // namespace kivrel::logging
