/*
 * Talks to a loopback server over plain sockets, either from the test process or from a forked
 * child that has switched to another user. The connection object owns one socket from construction
 * to destruction. The child sends its request, copies the answer into a pipe and exits; the parent
 * drains the pipe, reaps the child and tells from the exit status whether the client ran as the
 * wanted user.
 */
#include "tests/support/raw_client.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivrel::testing {

namespace {

constexpr int kCannotBecomeUser = 3;

// In the child of a threaded process: system calls only, no allocation.
[[noreturn]] void child(uid_t uid, int port, const std::string& request, int out) {
  // SIGALRM ends the child after 30 seconds, so a server that never closes cannot hold the parent
  // at the pipe for good.
  alarm(30);
  // Groups and gid go before the uid: once the uid is no longer root, the process may not change
  // them.
  if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
      setresuid(uid, uid, uid) != 0 || geteuid() != uid)
    _exit(kCannotBecomeUser);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (write(out, buf, size_t(n)) != n) break;
  }
  _exit(0);
}

}  // namespace

RawConnection::RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConnection::~RawConnection() {
  ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

std::string RawConnection::read_all(int timeout_ms) {
  std::string out;
  char buf[4096];
  pollfd p{fd_, POLLIN, 0};
  // The timeout starts anew for each chunk, so it bounds the silence between bytes and not the
  // whole read.
  while (::poll(&p, 1, timeout_ms) > 0) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

bool RawConnection::quiet() const {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

int status_of(const std::string& answer) {
  // Twelve characters are the nine of the prefix plus the three digits cut out below.
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string body_of(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

bool can_become_other_user() {
  return geteuid() == 0;
}

std::string exchange_as_user(uid_t uid, int port, const std::string& request) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "(no pipe for the client)";
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return "(the client could not be started)";
  }
  if (pid == 0) {
    close(pipe_fds[0]);
    child(uid, port, request, pipe_fds[1]);
  }
  // While the parent holds a write end of its own, read never reports end of file.
  close(pipe_fds[1]);
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  close(pipe_fds[0]);
  // Reaping comes after draining, since a child blocked on a full pipe would never exit.
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal, such as the alarm, also counts as no client; a failed connect exits with 1
  // and returns the empty answer.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == kCannotBecomeUser)
    return "(the client could not run as uid " + std::to_string(uid) + ")";
  return answer;
}

}  // namespace kivrel::testing
