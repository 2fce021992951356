#pragma once

namespace kivrel::launcher {

// The returning user's path after start-up: decides between a re-index, a first index, an
// incremental refresh and opening the main interface, then keeps the process idle. Returns
// when the idle loop ends; ends the process with exit code 1 when no port is free.
void launch_main_app();

// Starts the query API on 127.0.0.1:port on a background thread; false when the API cannot be
// initialised or the port cannot be bound.
bool run_main_server(int port);

}  // namespace kivrel::launcher
