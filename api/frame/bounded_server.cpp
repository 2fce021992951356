#include "api/frame/bounded_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/frame/header_lists.h"
#include "api/frame/peer_owner.h"
#include "foundation/unicode_text.h"

namespace kivrel::api {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;
// A refused connection is read and discarded for a moment, so the client sees the answer
// instead of a reset; a flood is cut off after this much.
constexpr size_t kMaxDrainBytes = 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr int kTickMs = 100;
constexpr std::string_view kStrangerRefusal =
    "Connections from other users of this computer are refused";

// Calls `fn(name, value)` for each header field of `header_lines` (the lines after the request
// line) until it returns false.
template <typename Fn>
void for_each_field(std::string_view header_lines, Fn fn) {
  while (!header_lines.empty()) {
    const size_t eol = header_lines.find("\r\n");
    const std::string_view line = header_lines.substr(0, eol);
    header_lines.remove_prefix(eol == std::string_view::npos ? header_lines.size() : eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!fn(trim_ows(line.substr(0, colon)), trim_ows(line.substr(colon + 1)))) return;
  }
}

// The body length the front should wait for: 0 when the worker reads the body itself (none, a
// chunked or expect-continue one, or one above the limit) or httplib is to judge the header.
size_t body_to_buffer(std::string_view header_lines, size_t max_body) {
  size_t length = 0;
  bool unbuffered = false;
  for_each_field(header_lines, [&](std::string_view name, std::string_view value) {
    if (unicode::ascii_iequals(name, "Transfer-Encoding") ||
        unicode::ascii_iequals(name, "Expect")) {
      unbuffered = true;
      return false;
    }
    if (unicode::ascii_iequals(name, "Content-Length")) {
      if (value.empty() || value.size() > 12 ||
          value.find_first_not_of("0123456789") != std::string_view::npos) {
        unbuffered = true;
        return false;
      }
      length = std::stoull(std::string(value));
    }
    return true;
  });
  return !unbuffered && length <= max_body ? length : 0;
}

// A request with neither Content-Length nor Transfer-Encoding has no body. httplib would read a
// POST's body up to the end of the connection instead and answer 400 when the client waits for
// the answer; the front states the empty length for it.
void state_empty_body(std::string& received, size_t header_bytes) {
  const std::string_view header = std::string_view(received).substr(0, header_bytes);
  const size_t first_eol = header.find("\r\n");
  const std::string_view method = header.substr(0, header.find(' '));
  if (method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") return;
  bool framed = false;
  for_each_field(header.substr(first_eol + 2), [&](std::string_view name, std::string_view) {
    framed = unicode::ascii_iequals(name, "Content-Length") ||
             unicode::ascii_iequals(name, "Transfer-Encoding");
    return !framed;
  });
  if (!framed) received.insert(header_bytes - 2, "Content-Length: 0\r\n");
}

int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::string address_text(const sockaddr_storage& addr, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  return text;
}

// One request's bytes as the front received them, then the socket itself (non-blocking, waited
// on with the server's read and write timeouts).
class BufferedSocketStream final : public httplib::Stream {
 public:
  BufferedSocketStream(int fd, const std::string& received, int read_ms, int write_ms)
      : fd_(fd), received_(received), read_ms_(read_ms), write_ms_(write_ms) {}

  size_t consumed() const { return pos_; }

  bool is_readable() const override {
    return pos_ < received_.size() || wait_for(fd_, POLLIN, read_ms_) > 0;
  }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, write_ms_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < received_.size()) {
      const size_t n = std::min(size, received_.size() - pos_);
      std::memcpy(ptr, received_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || wait_for(fd_, POLLIN, read_ms_) <= 0)
        return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || wait_for(fd_, POLLOUT, write_ms_) <= 0)
        return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      ip = address_text(addr, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      ip = address_text(addr, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  const std::string& received_;
  size_t pos_ = 0;
  int read_ms_;
  int write_ms_;
};

// `detail` is JSON string text already.
std::string refusal(int status, std::string_view reason, std::string_view detail) {
  const std::string body = "{\"detail\":\"" + std::string(detail) + "\"}";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Room for every connection the front admits, where the hard limit allows it.
void raise_descriptor_limit(size_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= wanted) return;
  lim.rlim_cur = std::min<rlim_t>(wanted, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

RequestScan scan_request(std::string_view received, const FrameLimits& limits) {
  RequestScan scan;
  const size_t end = received.find("\r\n\r\n");
  const std::string_view header =
      end == std::string_view::npos ? received : received.substr(0, end + 2);
  // Complete lines so far: the request line and the header fields.
  const size_t lines = static_cast<size_t>(std::count(header.begin(), header.end(), '\n'));
  const size_t header_bytes = end == std::string_view::npos ? received.size() : end + 4;
  if (header_bytes > limits.max_header_bytes || lines > limits.max_header_lines + 1) {
    scan.outcome = RequestScan::kTooLarge;
    return scan;
  }
  if (end == std::string_view::npos) return scan;
  scan.header_bytes = header_bytes;
  const size_t first_eol = header.find("\r\n");
  const size_t body = body_to_buffer(header.substr(first_eol + 2), limits.max_buffered_body);
  if (received.size() >= header_bytes + body) scan.outcome = RequestScan::kComplete;
  return scan;
}

void exclusive_socket_options(socket_t sock) {
  const int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Owns every connection between requests: reads it until a request is whole, hands it to a
// worker, and takes it back for the next request on it. Connections live in `conns_` (poll thread
// only) or with one worker job, never both.
class ConnectionFront {
 public:
  explicit ConnectionFront(BoundedServer& server)
      : server_(server),
        limits_(server.limits()),
        pool_(std::max<size_t>(1, server.limits().worker_threads)) {
    raise_descriptor_limit(limits_.max_connections + 256);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { loop(); });
  }

  ~ConnectionFront() {
    stop();
    ::close(wake_);
    ::close(epoll_);
  }

  // From the accept loop: a new connection.
  void adopt(int fd) {
    if (live_.load() >= limits_.max_connections) {
      ::close(fd);
      return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Small answers on a reused connection must not wait for the peer's delayed ACK.
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->stranger = limits_.check_peer_owner && !owned_by_this_user(fd);
    ++live_;
    hand_over(std::move(conn));
  }

  // Stops reading, closes idle connections and waits for the requests in flight.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    pool_.shutdown();
  }

 private:
  struct Conn {
    int fd = -1;
    std::string received;    // bytes not yet handled
    bool idle = true;        // waiting for a request's first byte
    bool peer_done = false;  // the client has finished sending
    bool draining = false;   // refused; read and discarded until closed
    bool stranger = false;   // made by another user; refused before anything is read
    size_t drained = 0;
    size_t served = 0;
    SteadyClock::time_point deadline;
  };
  using ConnPtr = std::unique_ptr<Conn>;

  // On the accept thread. Root is no exception: only the server's own user is let in, and a
  // connection whose owner the kernel cannot name is refused too.
  bool owned_by_this_user(int fd) {
    const PeerOwner owner = owners_.owner_of_accepted(fd);
    return owner.outcome == PeerOwner::kFound && owner.uid == ::geteuid();
  }

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // Passes a connection to the poll thread (from the accept loop or a worker).
  void hand_over(ConnPtr conn) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        incoming_.push_back(std::move(conn));
        conn = nullptr;
      }
    }
    if (conn) {
      close_conn(*conn);
    } else {
      wake();
    }
  }

  void close_conn(Conn& conn) {
    ::close(conn.fd);
    conn.fd = -1;
    if (conn.received.capacity() >= 4 * kReadChunk) trim_wanted_ = true;
    --live_;
  }

  void loop() {
    std::vector<epoll_event> events(64);
    auto last_trim = SteadyClock::now();
    for (;;) {
      const int n = ::epoll_wait(epoll_, events.data(), int(events.size()), kTickMs);
      for (int i = 0; i < n; ++i) {
        const int fd = events[size_t(i)].data.fd;
        if (fd == wake_) {
          uint64_t count;
          [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
          continue;
        }
        if (auto it = conns_.find(fd); it != conns_.end()) on_readable(it);
      }
      std::vector<ConnPtr> arrived;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        arrived.swap(incoming_);
      }
      for (ConnPtr& conn : arrived) take(std::move(conn));
      expire(SteadyClock::now());
      // Freed request buffers of a flood go back to the system, not only to the allocator.
      if (trim_wanted_ && SteadyClock::now() - last_trim > std::chrono::seconds(1)) {
        trim_wanted_ = false;
        last_trim = SteadyClock::now();
        malloc_trim(0);
      }
    }
    std::vector<ConnPtr> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(incoming_);
    }
    for (ConnPtr& conn : left) close_conn(*conn);
    for (auto& [fd, conn] : conns_) close_conn(*conn);
    conns_.clear();
  }

  // A connection new or back from a worker: a request already whole in what it holds is handled
  // at once, otherwise it waits in the poll set.
  void take(ConnPtr conn) {
    if (conn->stranger) {
      conn->stranger = false;
      refuse(*conn, 403, "Forbidden", kStrangerRefusal);
      if (conn->fd >= 0) watch(std::move(conn));
      return;
    }
    if (conn->received.empty()) {
      if (conn->peer_done) return close_conn(*conn);
      conn->idle = true;
      conn->deadline = SteadyClock::now() + std::chrono::seconds(server_.keep_alive_seconds());
      return watch(std::move(conn));
    }
    conn->idle = false;
    conn->deadline = SteadyClock::now() + limits_.header_deadline;
    if (judge(*conn)) return dispatch(std::move(conn));
    if (conn->fd >= 0) watch(std::move(conn));
  }

  void watch(ConnPtr conn) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = conn->fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, conn->fd, &ev) != 0) return close_conn(*conn);
    const int fd = conn->fd;
    conns_[fd] = std::move(conn);
  }

  // True when the connection holds a whole request; refuses it when it cannot become one.
  bool judge(Conn& conn) {
    const RequestScan scan = scan_request(conn.received, limits_);
    if (scan.outcome == RequestScan::kComplete) {
      state_empty_body(conn.received, scan.header_bytes);
      return true;
    }
    if (scan.outcome == RequestScan::kTooLarge) {
      refuse(conn, 431, "Request Header Fields Too Large");
    } else if (conn.peer_done) {
      close_conn(conn);
    }
    return false;
  }

  void refuse(Conn& conn, int status, std::string_view reason) {
    refuse(conn, status, reason, reason);
  }
  void refuse(Conn& conn, int status, std::string_view reason, std::string_view detail) {
    const std::string answer = refusal(status, reason, detail);
    [[maybe_unused]] auto n = ::send(conn.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(conn.fd, SHUT_WR);
    conn.received = std::string();
    conn.draining = true;
    conn.deadline = SteadyClock::now() + kDrainTime;
    if (conn.peer_done) close_conn(conn);
  }

  void on_readable(std::unordered_map<int, ConnPtr>::iterator it) {
    Conn& conn = *it->second;
    char chunk[kReadChunk];
    const ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) conn.peer_done = true;
    if (conn.draining) {
      conn.drained += n > 0 ? size_t(n) : 0;
      if (conn.peer_done || conn.drained > kMaxDrainBytes) forget(it);
      return;
    }
    if (n > 0) {
      if (conn.idle) {
        conn.idle = false;
        conn.deadline = SteadyClock::now() + limits_.header_deadline;
      }
      conn.received.append(chunk, size_t(n));
    } else if (conn.received.empty()) {
      return forget(it);
    }
    if (!judge(conn)) {
      if (conn.fd < 0) conns_.erase(it);
      return;
    }
    ConnPtr owned = std::move(it->second);
    conns_.erase(it);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, owned->fd, nullptr);
    dispatch(std::move(owned));
  }

  void forget(std::unordered_map<int, ConnPtr>::iterator it) {
    close_conn(*it->second);
    conns_.erase(it);
  }

  void expire(SteadyClock::time_point now) {
    for (auto it = conns_.begin(); it != conns_.end();) {
      Conn& conn = *it->second;
      if (now < conn.deadline) {
        ++it;
        continue;
      }
      if (!conn.idle && !conn.draining) {
        refuse(conn, 408, "Request Timeout");
        if (conn.fd >= 0) {
          ++it;
          continue;
        }
      } else {
        close_conn(conn);
      }
      it = conns_.erase(it);
    }
  }

  void dispatch(ConnPtr conn) {
    // std::function needs a copyable callable.
    Conn* raw = conn.release();
    pool_.enqueue([this, raw] { serve(ConnPtr(raw)); });
  }

  // On a worker: one request, then the connection goes back to the poll thread.
  void serve(ConnPtr conn) {
    ++conn->served;
    bool close_connection = conn->peer_done || conn->served >= server_.keep_alive_max();
    bool connection_closed = false;
    BufferedSocketStream strm(conn->fd, conn->received, server_.read_timeout_ms(),
                              server_.write_timeout_ms());
    const bool ok = server_.handle(strm, close_connection, connection_closed);
    conn->received.erase(0, strm.consumed());
    if (conn->received.capacity() > limits_.max_header_bytes) conn->received.shrink_to_fit();
    if (!ok || close_connection || connection_closed) {
      close_conn(*conn);
      return;
    }
    hand_over(std::move(conn));
  }

  BoundedServer& server_;
  const FrameLimits limits_;
  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mutex_;
  std::vector<ConnPtr> incoming_;  // under mutex_
  bool stopping_ = false;          // under mutex_
  std::unordered_map<int, ConnPtr> conns_;
  std::atomic<size_t> live_{0};
  PeerOwnerLookup owners_;  // accept thread only
  std::atomic<bool> trim_wanted_{false};
  httplib::ThreadPool pool_;
  std::thread thread_;
};

namespace {

// The task queue of httplib's accept loop: each accepted socket goes straight to the front, on
// the accepting thread; the front lives as long as the loop.
class FrontQueue final : public httplib::TaskQueue {
 public:
  FrontQueue(BoundedServer& server, std::atomic<ConnectionFront*>& slot)
      : front_(server), slot_(slot) {
    slot_ = &front_;
  }
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {
    slot_ = nullptr;
    front_.stop();
  }

 private:
  ConnectionFront front_;
  std::atomic<ConnectionFront*>& slot_;
};

}  // namespace

BoundedServer::BoundedServer(FrameLimits limits) : limits_(limits) {
  set_socket_options([this](socket_t sock) {
    exclusive_socket_options(sock);
    listen_fd_ = sock;
  });
  // The task queue is made when the listen loop begins, on the bound and listening socket.
  new_task_queue = [this] {
    widen_backlog();
    return new FrontQueue(*this, front_);
  };
}

void BoundedServer::widen_backlog() const {
  if (const socket_t fd = listen_fd_.load(); fd != INVALID_SOCKET)
    ::listen(fd, limits_.listen_backlog);
}

BoundedServer::~BoundedServer() = default;

bool BoundedServer::process_and_close_socket(socket_t sock) {
  if (ConnectionFront* front = front_.load()) {
    front->adopt(sock);
    return true;
  }
  ::close(sock);
  return false;
}

}  // namespace kivrel::api
