#pragma once

namespace kivrel::launcher {

// The first-run path after start-up: hands over to the setup wizard and waits for it.
void launch_setup_wizard();

}  // namespace kivrel::launcher
