/*
 * Puts a page in front of the user and waits for a local server by testing its port once a second.
 */
#include "launcher/browser_page.h"

#include <chrono>
#include <thread>

#include "foundation/console.h"
#include "foundation/platform_desktop.h"
#include "launcher/port_utils.h"
#include "launcher/splash_window.h"

namespace kivrel::launcher {

void open_page(const std::string& url) {
  _close_splash();
  if (!platform::open_in_browser(url)) {
    console::print("⚠ Could not open a browser — please open " + url + " yourself");
  }
}

bool wait_for_port(int port, int tests, void (*on_miss)(int, int)) {
  for (int n = 1; n <= tests; ++n) {
    // The sleep comes before the test, so even a server that is already up costs one second.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (is_port_in_use(port)) return true;
    if (on_miss != nullptr) on_miss(n, tests);
  }
  return false;
}

}  // namespace kivrel::launcher
