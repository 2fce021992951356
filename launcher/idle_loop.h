#pragma once

#include <string_view>

namespace kivrel::launcher {

// The block that tells the user the program runs: a rule, "Selvarin is now running!", a rule,
// then `first_bullet` and the two ways to stop it.
void print_running_block(std::string_view first_bullet);

// Keeps the main thread idle until the user interrupts it (Ctrl+C, or SIGTERM from the
// desktop), then stops the query servers, says goodbye and returns.
void run_idle_loop();

}  // namespace kivrel::launcher
