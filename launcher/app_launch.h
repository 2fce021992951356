#pragma once

namespace kivrel::launcher {

// The returning user's path after start-up: decides between a re-index, a first index, an
// incremental refresh and opening the main interface, then keeps the process idle.
void launch_main_app();

}  // namespace kivrel::launcher
