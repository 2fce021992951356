#pragma once

namespace kivrel::launcher {

// Keeps the main thread idle until the user interrupts it (Ctrl+C, or SIGTERM from the
// desktop), then says goodbye and returns.
void run_idle_loop();

}  // namespace kivrel::launcher
