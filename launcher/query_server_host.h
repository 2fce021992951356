#pragma once

#include <memory>

namespace kivrel::outlook {
class Installation;
}

// The query API hosted inside the launcher process.
namespace kivrel::launcher {

// The process's mailbox layer, shared by the Outlook check and the query API's "/open-email".
std::shared_ptr<outlook::Installation> mailbox_installation();

// Builds the query API for 127.0.0.1:port on the calling thread and serves it on a background
// thread that never keeps the process alive. False when the API cannot be initialised; a port
// that cannot be bound is reported and shows as a server that never comes up.
bool start_query_server(int port);

// Stops every server started here, letting requests in flight finish; for the process's end.
void stop_query_servers();

}  // namespace kivrel::launcher
