// The setup server on its own, for working on the wizard: the first free port from 9000.
#include <string>

#include "foundation/console.h"
#include "setup/setup_server.h"

int main() {
  const auto port = kivrel::setup::find_available_port(9000, 10);
  if (!port) {
    kivrel::console::print_error("✗ No free port from 9000 to 9009");
    return 1;
  }
  kivrel::console::print("Setup server: http://127.0.0.1:" + std::to_string(*port) + "/");
  return kivrel::setup::run_server(*port) ? 0 : 1;
}
