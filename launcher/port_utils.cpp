#include "launcher/port_utils.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "foundation/console.h"
#include "foundation/platform_process.h"

namespace kivrel::launcher {

namespace {

// Closes the descriptor on every return path. `fd` is negative when no socket could be created, so
// check it before use; SOCK_CLOEXEC keeps it out of programs started by exec.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

bool valid_port(int port) {
  return port >= 1 && port <= 65535;
}

// Port and address are stored in network byte order. The cast keeps only 16 bits, so 65536 would
// become 0; callers check valid_port first.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

bool is_port_in_use(int port) {
  if (!valid_port(port)) return false;
  Socket s;
  if (s.fd < 0) return false;
  // A listener whose queue is full never answers; do not hang on it.
  timeval limit{2, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_in addr = loopback(port);
  return ::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

std::optional<int> find_available_port(int start_port, int max_attempts) {
  // With the defaults this tries 8000 to 8009 and returns the lowest port that binds.
  for (int port = start_port; port < start_port + max_attempts; ++port) {
    // Out of range, the port would wrap to another one (0 binds any free port).
    if (!valid_port(port)) continue;
    Socket s;
    if (s.fd < 0) continue;
    const sockaddr_in addr = loopback(port);
    if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return port;
  }
  return std::nullopt;
}

bool kill_zombie_process(int port) {
  try {
    const std::optional<pid_t> pid = platform::find_listening_pid(port);
    if (!pid || *pid == ::getpid()) return false;
    const std::string own = platform::own_executable_path().filename().string();
    const std::optional<std::string> image = platform::process_image_name(*pid);
    // Both names must be known and equal, ignoring case. If either is missing the process is left
    // alone, so another program's server is not ended on a guess.
    if (own.empty() || !image || ::strcasecmp(image->c_str(), own.c_str()) != 0) return false;
    platform::kill_process(*pid);
    console::print("✓ Killed zombie process on port " + std::to_string(port) +
                   " (PID: " + std::to_string(*pid) + ")");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return true;
  } catch (const std::exception& e) {
    console::print(std::string("Warning: Could not kill zombie process: ") + e.what());
    return false;
  }
}

bool post_to_local_server(int port, const std::string& path, std::chrono::seconds timeout,
                          const std::string& body) {
  try {
    httplib::Client client("127.0.0.1", port);
    // The limit applies to connecting, reading and writing separately, so the whole call can take
    // longer than `timeout`.
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    const auto res = client.Post(path.c_str(), body, "application/json");
    // The result is empty when no answer arrived, so it has to be tested before its status is
    // read.
    return res && res->status >= 200 && res->status < 300;
  } catch (...) {
    return false;
  }
}

// The port test lets the usual case of no server return without a request; the one-second wait
// follows only a 2xx answer.
void _shutdown_setup_server(int port) {
  if (!is_port_in_use(port)) return;
  if (!post_to_local_server(port, "/api/shutdown", std::chrono::seconds(3))) return;
  console::print("✓ Setup server shutdown signal sent");
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace kivrel::launcher
