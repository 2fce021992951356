#pragma once

#include <sys/types.h>

#include <string>

// Raw loopback clients for the servers' frame: requests httplib's client would not send, and a
// client run as another user of the machine.
namespace kivrel::testing {

// A raw connection to 127.0.0.1:port.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return connected_; }

  // False once the server has closed or reset the connection.
  bool send(const std::string& bytes);
  // Everything the server sends until it closes or `timeout_ms` passes without a byte.
  std::string read_all(int timeout_ms = 5000);
  // True while the server has neither sent a byte nor closed the connection.
  bool quiet() const;

 private:
  int fd_;
  bool connected_ = false;
};

// The status code of a raw answer; 0 when it is not an HTTP/1.1 answer.
int status_of(const std::string& answer);
// The body of a raw answer (after the blank line).
std::string body_of(const std::string& answer);

// The unprivileged user the tests connect as ("nobody" on most systems).
constexpr uid_t kOtherUser = 65534;

// What a server answers a connection of another user, whatever that sends.
inline constexpr const char* kOtherUserRefusal =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 70\r\n"
    "Connection: close\r\n\r\n"
    R"({"detail":"Connections from other users of this computer are refused"})";

// Only root may become another user; tests skip, saying so, otherwise.
bool can_become_other_user();

// Connects to 127.0.0.1:port from a child process running as `uid` (and the same gid), sends
// `request` and returns everything the server sent until it closed, or why no client ran.
std::string exchange_as_user(uid_t uid, int port, const std::string& request);

}  // namespace kivrel::testing
