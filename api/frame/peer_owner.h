#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace kivrel::api {

// The user who owns the other end of a loopback TCP connection, as the kernel's socket table
// records it.
struct PeerOwner {
  enum Outcome {
    kFound,
    kNotFound,    // no socket with that client address and port (gone, or another namespace)
    kUnanswered,  // the kernel could not be asked or gave an answer that is not one socket
  } outcome = kUnanswered;
  uid_t uid = 0;      // with kFound
  std::string error;  // otherwise: why, for the log
};

// Asks the kernel (sock_diag over netlink) for the one socket whose own address is `client` and
// whose peer is `server`: the connecting end of a connection the server accepted, while a
// process still holds it. One exact lookup by the 4-tuple, IPv4 or IPv6, never a walk over the
// socket table. The netlink socket is opened once and reused; one lookup at a time per object.
class PeerOwnerLookup {
 public:
  PeerOwnerLookup();
  ~PeerOwnerLookup();
  PeerOwnerLookup(const PeerOwnerLookup&) = delete;
  PeerOwnerLookup& operator=(const PeerOwnerLookup&) = delete;

  PeerOwner owner(const sockaddr_storage& client, const sockaddr_storage& server);
  // The owner of the connection's far end, from an accepted socket.
  PeerOwner owner_of_accepted(int fd);

 private:
  int netlink_ = -1;
  unsigned sequence_ = 0;
};

}  // namespace kivrel::api
