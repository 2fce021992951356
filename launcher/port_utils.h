#pragma once

#include <chrono>
#include <optional>
#include <string>

// Port and server utilities shared by the launcher's start-up, indexing and launch paths.
namespace kivrel::launcher {

// True exactly when a TCP connection to 127.0.0.1:port is accepted.
bool is_port_in_use(int port);

// The first port from start_port upwards (max_attempts ports) that can be bound on 127.0.0.1,
// or nullopt. The probe socket is closed at once, so another process may take it before use.
std::optional<int> find_available_port(int start_port = 8000, int max_attempts = 10);

// Ends a leftover instance of this program that listens on the port: only a process whose
// executable has this program's file name, never this process. True when one was ended.
bool kill_zombie_process(int port);

// POST http://127.0.0.1:{port}{path} with a JSON body (empty by default); true on a 2xx answer.
bool post_to_local_server(int port, const std::string& path, std::chrono::seconds timeout,
                          const std::string& body = "");

// Asks a running setup server to stop; silent when nothing listens or it does not answer.
void _shutdown_setup_server(int port);

}  // namespace kivrel::launcher
