#include "api/frame/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivrel::api {

namespace {

// A kernel that does not answer at once is not waited for: the connection is refused instead.
constexpr int kAnswerTimeoutMs = 1000;

struct Endpoint {
  int family = AF_UNSPEC;
  uint16_t port = 0;            // network order
  unsigned char address[16]{};  // 4 bytes for IPv4
};

// An IPv4 client of a dual-stack listener shows as ::ffff:a.b.c.d; its own socket is IPv4.
Endpoint endpoint_of(const sockaddr_storage& addr) {
  Endpoint e;
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    e.family = AF_INET;
    e.port = a.sin_port;
    std::memcpy(e.address, &a.sin_addr, 4);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    e.port = a.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      e.family = AF_INET;
      std::memcpy(e.address, a.sin6_addr.s6_addr + 12, 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.address, &a.sin6_addr, 16);
    }
  }
  return e;
}

PeerOwner failure(PeerOwner::Outcome outcome, std::string error) {
  PeerOwner result;
  result.outcome = outcome;
  result.error = std::move(error);
  return result;
}

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

PeerOwnerLookup::PeerOwnerLookup() = default;

PeerOwnerLookup::~PeerOwnerLookup() {
  if (netlink_ >= 0) ::close(netlink_);
}

PeerOwner PeerOwnerLookup::owner(const sockaddr_storage& client, const sockaddr_storage& server) {
  const Endpoint from = endpoint_of(client);
  const Endpoint to = endpoint_of(server);
  if (from.family == AF_UNSPEC || from.family != to.family)
    return failure(PeerOwner::kUnanswered, "not a TCP connection over IPv4 or IPv6");
  if (netlink_ < 0) {
    netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink_ < 0) return failure(PeerOwner::kUnanswered, errno_text("sock_diag socket"));
    const timeval wait{kAnswerTimeoutMs / 1000, (kAnswerTimeoutMs % 1000) * 1000};
    ::setsockopt(netlink_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  const unsigned sequence = ++sequence_;
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks the one socket up by its addresses and ports.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = static_cast<uint8_t>(from.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = from.port;
  request.body.id.idiag_dport = to.port;
  const size_t address_bytes = from.family == AF_INET ? 4 : 16;
  std::memcpy(request.body.id.idiag_src, from.address, address_bytes);
  std::memcpy(request.body.id.idiag_dst, to.address, address_bytes);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request))
    return failure(PeerOwner::kUnanswered, errno_text("sock_diag request"));

  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(netlink_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A late answer would be taken for the next question's: start afresh.
      const PeerOwner result = failure(PeerOwner::kUnanswered, errno_text("sock_diag answer"));
      ::close(netlink_);
      netlink_ = -1;
      return result;
    }
    int left = static_cast<int>(n);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(msg, left);
         msg = NLMSG_NEXT(msg, left)) {
      if (msg->nlmsg_seq != sequence) continue;  // the answer to a question given up on
      if (msg->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
        if (err->error == -ENOENT) return failure(PeerOwner::kNotFound, "no such socket");
        errno = -err->error;
        return failure(PeerOwner::kUnanswered, errno_text("sock_diag"));
      }
      if (msg->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          msg->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return failure(PeerOwner::kUnanswered, "sock_diag: an answer of another kind");
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(msg));
      // Where no connected socket matches, the kernel may offer a listener on that port.
      if (found->idiag_state == TCP_LISTEN || found->id.idiag_sport != from.port ||
          found->id.idiag_dport != to.port)
        return failure(PeerOwner::kNotFound, "no connected socket with those ports");
      // A client that has closed its end leaves a socket no process holds, which the kernel
      // reports as root's: its request is nobody's.
      if (found->idiag_inode == 0)
        return failure(PeerOwner::kNotFound, "the client has closed its socket");
      PeerOwner result;
      result.outcome = PeerOwner::kFound;
      result.uid = found->idiag_uid;
      return result;
    }
  }
}

PeerOwner PeerOwnerLookup::owner_of_accepted(int fd) {
  sockaddr_storage peer{};
  sockaddr_storage local{};
  socklen_t peer_len = sizeof peer;
  socklen_t local_len = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return failure(PeerOwner::kNotFound, errno_text("getpeername"));
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    return failure(PeerOwner::kUnanswered, errno_text("getsockname"));
  return owner(peer, local);
}

}  // namespace kivrel::api
