#pragma once

#include <string>

namespace kivrel::launcher {

// Closes the splash and opens the address in the default browser; when nothing can open it,
// the address is printed for the user to open, and the program goes on.
void open_page(const std::string& url);

// Up to `tests` times: wait 1 second, then true as soon as the port accepts connections.
// `on_miss` is told the number of each failed test.
bool wait_for_port(int port, int tests, void (*on_miss)(int test, int tests) = nullptr);

}  // namespace kivrel::launcher
