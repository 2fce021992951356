// The kernel's answer to "who owns the far end of this connection", over IPv4 and IPv6.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "api/frame/peer_owner.h"

namespace kivrel::api {
namespace {

// A listener on the family's loopback address, one client connected to it and the accepted end.
struct LoopbackPair {
  int listener = -1, client = -1, accepted = -1;
  explicit LoopbackPair(int family) {
    sockaddr_storage addr{};
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    addr.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(addr).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      reinterpret_cast<sockaddr_in6&>(addr).sin6_addr = in6addr_loopback;
    }
    listener = ::socket(family, SOCK_STREAM, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    client = ::socket(family, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
    accepted = ::accept(listener, nullptr, nullptr);
  }
  ~LoopbackPair() {
    for (const int fd : {accepted, client, listener})
      if (fd >= 0) ::close(fd);
  }
};

TEST(PeerOwner, TheClientsUserOverIPv4AndIPv6AndNoneOnceItIsGone) {
  PeerOwnerLookup lookup;
  for (const int family : {AF_INET, AF_INET6}) {
    LoopbackPair pair(family);
    if (family == AF_INET6 && pair.accepted < 0) {
      // Not a failure: some containers have no IPv6 loopback.
      std::printf("no IPv6 loopback here; IPv6 not checked\n");
      continue;
    }
    ASSERT_GE(pair.accepted, 0) << family;
    const PeerOwner owner = lookup.owner_of_accepted(pair.accepted);
    ASSERT_EQ(owner.outcome, PeerOwner::kFound) << family << ": " << owner.error;
    EXPECT_EQ(owner.uid, ::geteuid());

    // The listener's own port as the "client" names no connected socket: not its owner.
    sockaddr_storage server{}, listener{};
    socklen_t len = sizeof server;
    ::getsockname(pair.accepted, reinterpret_cast<sockaddr*>(&server), &len);
    len = sizeof listener;
    ::getsockname(pair.listener, reinterpret_cast<sockaddr*>(&listener), &len);
    EXPECT_EQ(lookup.owner(listener, server).outcome, PeerOwner::kNotFound) << family;

    ::close(pair.client);
    pair.client = -1;
    EXPECT_NE(lookup.owner_of_accepted(pair.accepted).outcome, PeerOwner::kFound) << family;
  }
}

}  // namespace
}  // namespace kivrel::api
