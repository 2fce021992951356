#include "launcher/setup_handoff.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/frame/request_guard.h"
#include "api/frame/session_token.h"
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

// The setup server's ports: SETUP_PORT and the nine after it.
constexpr int kSetupPorts = 10;

// The nonce this process's setup server answers back, and the port it listens on (0: none).
const std::string& instance_nonce() {
  static const std::string nonce = api::make_session_token();
  return nonce;
}
std::atomic<int> g_own_setup_port{0};

// True only when the server on the port answers the nonce this process started its own with.
bool answers_our_nonce(int port) {
  try {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(2));
    const auto res = client.Get("/api/setup/instance");
    if (!res || res->status != 200) return false;
    const Json body = Json::parse(res->body, nullptr, false);
    return body.is_object() && body.value("instance", std::string()) == instance_nonce();
  } catch (...) {
    return false;
  }
}

// Starts the setup server on the port and waits until it answers the nonce. False when it
// could not bind (the port was taken meanwhile); ends the process when it never answers.
bool start_own_setup_server(int port) {
  auto bind_failed = std::make_shared<std::atomic<bool>>(false);
  // Never joined: the server lives until its shutdown endpoint or the end of the process.
  std::thread([port, bind_failed] {
    if (!setup::run_server(port, mailbox_installation(), instance_nonce())) {
      console::print_error("[ERROR] Could not listen on " + setup_url(port, "/"));
      bind_failed->store(true);
    }
  }).detach();
  for (int n = 1; n <= kStartTests; ++n) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (answers_our_nonce(port)) return true;
    if (bind_failed->load()) return false;
    console::print("  Waiting for setup server… (" + std::to_string(n) + "/10)");
  }
  console::print("ERROR: Setup server failed to start on port " + std::to_string(port) +
                 " after 10 seconds.");
  console::print("Please close any application using that port and try again.");
  exit_after_prompt(1);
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

bool prerequisites_met() {
  const bool mailbox_ok = setup::outlook_ok(outlook::check_prerequisites(*mailbox_installation()));
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  const bool disk_ok = !ec && setup::disk_space_ok(setup::free_bytes(cwd));
  return setup::windows_ok() && mailbox_ok && disk_ok;
}

}  // namespace

// Tests `done` every 2 seconds without limit. Ctrl+C ends the program in order meanwhile (the
// caller has called catch_interrupts() before saying it waits).
namespace {
void stop_if_interrupted() {
  if (!take_interrupt()) return;
  console::print();
  console::print();
  console::print("Shutting down Selvarin...");
  console::print("✓ Selvarin stopped");
  throw ProcessExit{0};
}
}  // namespace

void _wait_until(const std::function<bool()>& done) {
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

int _ensure_setup_server(int first_port) {
  if (const int own = g_own_setup_port.load(); own != 0 && answers_our_nonce(own)) return own;
  for (int port = first_port; port < first_port + kSetupPorts; ++port) {
    // Something answers here already: ours only when it knows the nonce; never open or trust
    // another program's page.
    const bool ours = is_port_in_use(port) ? answers_our_nonce(port) : start_own_setup_server(port);
    if (ours) {
      g_own_setup_port.store(port);
      api::set_setup_origin_port(port);
      console::print("✓ Setup server running on port " + std::to_string(port));
      return port;
    }
    if (port + 1 < first_port + kSetupPorts) {
      console::print("⚠ Port " + std::to_string(port) + " is used by another program — trying " +
                     std::to_string(port + 1));
    }
  }
  console::print("ERROR: No free port for the setup server from " + std::to_string(first_port) +
                 " to " + std::to_string(first_port + kSetupPorts - 1) + ".");
  console::print("Please close any application using those ports and try again.");
  exit_after_prompt(1);
}

int own_setup_port() {
  return g_own_setup_port.load();
}

bool signal_own_setup_server(int main_port, std::string_view page) {
  const int setup_port = g_own_setup_port.load();
  if (setup_port == 0 || !is_port_in_use(setup_port)) return false;
  const Json body = {{"port", main_port}, {"page", page}};
  return post_to_local_server(setup_port, "/api/setup/signal-main-ready", std::chrono::seconds(3),
                              body.dump());
}

void _shutdown_own_setup_server() {
  const int port = g_own_setup_port.exchange(0);
  if (port == 0) return;
  // Once stopped, the port may go to any program: its pages are trusted no more.
  api::set_setup_origin_port(0);
  _shutdown_setup_server(port);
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
  const int used = _ensure_setup_server(port);
  open_page(setup_url(used, "/prereqs-failed"));
  _wait_until([] { return config_flag("prereqs_passed"); });
  console::print("✓ Prerequisites now met — continuing…");
}

void _run_eula_gate(int port) {
  if (config_flag("eula_accepted")) {
    console::print("✓ EULA accepted");
    return;
  }
  catch_interrupts();
  console::print("Opening licence agreement…");
  const int used = _ensure_setup_server(port);
  open_page(setup_url(used, "/eula"));
  _wait_until([] { return config_flag("eula_accepted"); });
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
  const std::string url = setup_url(_ensure_setup_server(SETUP_PORT), "/");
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
  _wait_until([] {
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
