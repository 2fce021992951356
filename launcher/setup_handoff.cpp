#include "launcher/setup_handoff.h"

#include "foundation/console.h"
#include "launcher/idle_loop.h"
#include "launcher/splash_window.h"

namespace kivrel::launcher {

void launch_setup_wizard() {
  console::print(
      "[INFO] Mode: first-run setup wizard. The setup server and its wizard are not part of "
      "this build yet, so no page is opened; Selvarin waits idle.");
  // No page opens on this path yet, and the splash must not stay up while the program idles.
  _close_splash();
  run_idle_loop();
}

}  // namespace kivrel::launcher
