#pragma once

#include <chrono>
#include <cstddef>

namespace kivrel::api {

// What one connection may cost before a handler sees its request.
struct FrameLimits {
  size_t max_header_bytes = 64 * 1024;  // request line, header lines and the blank line
  size_t max_header_lines = 100;        // header fields, the request line not counted
  // From a request's first byte to its blank line; a request body of up to
  // `max_buffered_body` bytes must also have arrived by then.
  std::chrono::milliseconds header_deadline{10000};
  size_t max_buffered_body = 64 * 1024;
  // Threads that run handlers; connections between requests hold none.
  size_t worker_threads = 128;
  size_t max_connections = 2048;
  // Connections the kernel completes before the server accepts them. Beyond it a new
  // connection's SYN is dropped and the client waits for TCP's retransmission (1 s, then 3 s).
  int listen_backlog = 4096;
  // Each new connection's far end must belong to the server's own user. Only the frame's
  // benchmark turns this off, to weigh what the check costs.
  bool check_peer_owner = true;
};

}  // namespace kivrel::api
