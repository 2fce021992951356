#include "launcher/setup_handoff.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "foundation/config_manager.h"
#include "foundation/console.h"
#include "launcher/app_launch.h"
#include "launcher/browser_page.h"
#include "launcher/idle_loop.h"
#include "launcher/kivrel_launcher.h"
#include "launcher/port_utils.h"
#include "launcher/process_exit.h"
#include "launcher/query_server_host.h"
#include "outlook/outlook_scanner.h"
#include "setup/setup_server.h"
#include "setup/system_check.h"

namespace kivrel::launcher {

namespace {

using Json = config::Json;

constexpr int kStartTests = 10;
constexpr auto kPollInterval = std::chrono::seconds(2);

std::string setup_url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// A failed load counts as "not yet": the defaults never carry a pass.
bool config_flag(const char* key) {
  try {
    const Json config = config::load_config();
    const auto it = config.find(key);
    return it != config.end() && it->is_boolean() && it->get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

void record_prereqs(bool passed) {
  try {
    config::update_config([passed](Json& c) { c["prereqs_passed"] = passed; });
  } catch (const std::exception&) {
    // The gate decides on its own verdict; the wait only trusts a pass recorded later.
  }
}

// Tests `done` every 2 seconds without limit. Ctrl+C ends the program in order meanwhile (the
// caller has called catch_interrupts() before saying it waits).
void stop_if_interrupted() {
  if (!take_interrupt()) return;
  console::print();
  console::print();
  console::print("Shutting down Selvarin...");
  console::print("✓ Selvarin stopped");
  throw ProcessExit{0};
}

void wait_until(const std::function<bool()>& done) {
  constexpr auto kStep = std::chrono::milliseconds(100);
  while (!done()) {
    for (std::chrono::milliseconds waited{0}; waited < kPollInterval; waited += kStep) {
      stop_if_interrupted();
      std::this_thread::sleep_for(kStep);
    }
  }
  // A Ctrl+C during the last step or the final test (say, right after the wizard's save) would
  // otherwise be cleared unseen below, and the launch would go on.
  stop_if_interrupted();
  release_interrupts();
}

bool prerequisites_met() {
  const bool mailbox_ok = setup::outlook_ok(outlook::check_prerequisites(*mailbox_installation()));
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  const bool disk_ok = !ec && setup::disk_space_ok(setup::free_bytes(cwd));
  return setup::windows_ok() && mailbox_ok && disk_ok;
}

}  // namespace

void _ensure_setup_server(int port) {
  if (is_port_in_use(port)) return;
  // Never joined: the server lives until its shutdown endpoint or the end of the process.
  std::thread([port] {
    if (!setup::run_server(port, mailbox_installation())) {
      console::print_error("[ERROR] Could not listen on " + setup_url(port, "/"));
    }
  }).detach();
  for (int n = 1; n <= kStartTests; ++n) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (is_port_in_use(port)) {
      console::print("✓ Setup server running on port " + std::to_string(port));
      return;
    }
    console::print("  Waiting for setup server… (" + std::to_string(n) + "/10)");
  }
  console::print("ERROR: Setup server failed to start on port " + std::to_string(port) +
                 " after 10 seconds.");
  console::print("Please close any application using that port and try again.");
  exit_after_prompt(1);
}

void _run_prereqs_gate(int port) {
  console::print("Checking prerequisites…");
  if (prerequisites_met()) {
    record_prereqs(true);
    console::print("✓ Prerequisites met");
    return;
  }
  catch_interrupts();
  console::print("⚠ Prerequisites check failed — opening failure page…");
  record_prereqs(false);
  _ensure_setup_server(port);
  open_page(setup_url(port, "/prereqs-failed"));
  wait_until([] { return config_flag("prereqs_passed"); });
  console::print("✓ Prerequisites now met — continuing…");
}

void _run_eula_gate(int port) {
  if (config_flag("eula_accepted")) {
    console::print("✓ EULA accepted");
    return;
  }
  catch_interrupts();
  console::print("Opening licence agreement…");
  _ensure_setup_server(port);
  open_page(setup_url(port, "/eula"));
  wait_until([] { return config_flag("eula_accepted"); });
  console::print("✓ EULA accepted — continuing…");
}

void launch_setup_wizard() {
  catch_interrupts();
  const std::string rule(60, '=');
  console::print();
  console::print(rule);
  console::print("Selvarin First-Run Setup");
  console::print(rule);
  console::print();
  _ensure_setup_server(SETUP_PORT);
  const std::string url = setup_url(SETUP_PORT, "/");
  if (claim_browser_guard()) {
    console::print("✓ Opening setup wizard: " + url);
    open_page(url);
  } else {
    console::print("✓ Setup wizard already opened");
  }
  console::print();
  console::print("Complete the setup wizard in your browser.");
  console::print("This window will automatically continue once setup is complete.");
  console::print();
  wait_until([] {
    try {
      return !config::is_first_run();
    } catch (const std::exception&) {
      return false;
    }
  });
  console::print();
  console::print("✓ Setup complete!");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  console::print();
  console::print("Launching Selvarin…");
  launch_main_app();
}

}  // namespace kivrel::launcher
