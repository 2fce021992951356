#pragma once

#include <string_view>

namespace kivrel::launcher {

// The block that tells the user the program runs: a rule, "Selvarin is now running!", a rule,
// then `first_bullet` and the two ways to stop it.
void print_running_block(std::string_view first_bullet);

// From the first call on, Ctrl+C and SIGTERM set a flag instead of ending the process, so every
// wait of the launcher can end in order (lock file removed). Outside such a wait, the idle loop
// and indexing runs, they end it with 130 (foundation/interrupts.h).
void catch_interrupts();
// True once an interrupt arrived; clears it.
bool take_interrupt();
// Ctrl+C and SIGTERM end the process again (an indexing run stops in its own way).
void release_interrupts();

// Keeps the main thread idle until the user interrupts it (Ctrl+C, or SIGTERM from the
// desktop), then stops the query servers, says goodbye and returns.
void run_idle_loop();

}  // namespace kivrel::launcher
