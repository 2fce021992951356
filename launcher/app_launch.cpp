#include "launcher/app_launch.h"

#include "foundation/console.h"
#include "launcher/idle_loop.h"
#include "launcher/splash_window.h"

namespace kivrel::launcher {

void launch_main_app() {
  console::print(
      "[INFO] Mode: main application (returning user). The query server and the main "
      "interface are not part of this build yet, so nothing is indexed or opened; "
      "Selvarin waits idle.");
  // No page opens on this path yet, and the splash must not stay up while the program idles.
  _close_splash();
  run_idle_loop();
}

}  // namespace kivrel::launcher
