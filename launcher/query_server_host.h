#pragma once

#include <memory>
#include <optional>

namespace kivrel::outlook {
class Installation;
}

// The query API hosted inside the launcher process.
namespace kivrel::launcher {

// The process's mailbox layer, shared by the Outlook check and the query API's "/open-email".
std::shared_ptr<outlook::Installation> mailbox_installation();

// Builds the query API for 127.0.0.1:port on the calling thread and serves it on a background
// thread that never keeps the process alive. False when the API cannot be initialised or the
// port cannot be bound (another program holds it); both are reported.
bool start_query_server(int port);

// The same on the first port from first_port to last_port that can be bound: the port it
// serves on, or nullopt when none can be or the API cannot be initialised.
std::optional<int> start_query_server_from(int first_port, int last_port);

// Stops every server started here, letting requests in flight finish; for the process's end.
void stop_query_servers();

}  // namespace kivrel::launcher
