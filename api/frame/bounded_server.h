#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <string_view>

#include "api/frame/frame_limits.h"

namespace kivrel::api {

// How far the bytes received on a connection make up one request.
struct RequestScan {
  enum Outcome { kNeedMore, kComplete, kTooLarge } outcome = kNeedMore;
  size_t header_bytes = 0;  // with the blank line; 0 until the header is complete
};
RequestScan scan_request(std::string_view received, const FrameLimits& limits);

class ConnectionFront;

// An httplib server whose connections are read by one poll thread until a whole request header
// (and a small body) has arrived, within the limits above; only then does a worker thread run
// httplib's request handling on it. Idle keep-alive connections and slow senders therefore hold
// no worker, and no request is buffered beyond the limits: too many header bytes or lines get
// 431, a header not complete by its deadline gets 408, and both close the connection.
//
// cpp-httplib 0.11.4 reads headers line by line with no bound on their number and gives each
// connection a worker for its whole life; its handler types, routing and pre-routing filter are
// used as they are. The listening socket has SO_REUSEADDR only, so a port another process has
// bound cannot be bound again, and a backlog of `FrameLimits::listen_backlog` instead of
// httplib's 5, so that a burst of new connections is not dropped.
class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(FrameLimits limits = {});
  ~BoundedServer() override;

  const FrameLimits& limits() const { return limits_; }

 private:
  friend class ConnectionFront;
  bool process_and_close_socket(socket_t sock) override;
  // httplib's handling of one request whose header is in `strm` already.
  bool handle(httplib::Stream& strm, bool close_connection, bool& connection_closed) {
    return process_request(strm, close_connection, connection_closed, nullptr);
  }
  time_t keep_alive_seconds() const { return keep_alive_timeout_sec_; }
  size_t keep_alive_max() const { return keep_alive_max_count_; }
  int read_timeout_ms() const { return int(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000); }
  int write_timeout_ms() const {
    return int(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
  }

  // httplib listens with a backlog of 5; listening again on the bound socket widens it.
  void widen_backlog() const;

  FrameLimits limits_;
  // The socket httplib bound last (set by the socket options callback).
  std::atomic<socket_t> listen_fd_{INVALID_SOCKET};
  // The front of the listen loop now running; set and cleared by that loop's task queue.
  std::atomic<ConnectionFront*> front_{nullptr};
};

// SO_REUSEADDR alone (a restart may rebind at once; a second process may not share the port).
void exclusive_socket_options(socket_t sock);

}  // namespace kivrel::api
