/*
 * Takes the program from signal set-up to the wizard or the main application and turns the way it
 * ends into an exit code. The sequence prepares the data directory and config, stops if another
 * instance is running, takes the lock file, frees the setup port and passes two gates before it
 * chooses. Code further down ends the process by throwing ProcessExit, whose code main returns;
 * other exceptions that reach main are reported and give 1.
 */
#include "launcher/kivrel_launcher.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "api/control/update_check.h"
#include "api/frame/request_guard.h"
#include "foundation/build_settings.h"
#include "foundation/config_manager.h"
#include "foundation/console.h"
#include "foundation/data_directory.h"
#include "foundation/interrupts.h"
#include "foundation/logger_setup.h"
#include "launcher/app_launch.h"
#include "launcher/port_utils.h"
#include "launcher/process_exit.h"
#include "launcher/setup_handoff.h"
#include "launcher/single_instance.h"
#include "launcher/splash_window.h"
#include "outlook/display.h"

namespace kivrel::launcher {

namespace {

std::atomic<bool> g_browser_lock{false};

constexpr const char* kBanner[] = {
    "    ██╗  ██╗██╗██╗   ██╗██████╗ ███████╗██╗     ",
    "    ██║ ██╔╝██║██║   ██║██╔══██╗██╔════╝██║     ",
    "    █████╔╝ ██║██║   ██║██████╔╝█████╗  ██║     ",
    "    ██╔═██╗ ██║╚██╗ ██╔╝██╔══██╗██╔══╝  ██║     ",
    "    ██║  ██╗██║ ╚████╔╝ ██║  ██║███████╗███████╗",
    "    ╚═╝  ╚═╝╚═╝  ╚═══╝  ╚═╝  ╚═╝╚══════╝╚══════╝",
};

bool force_start_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--force-start" || arg == "--force") return true;
  }
  return false;
}

void print_banner() {
  console::print();
  console::print();
  for (const char* line : kBanner) console::print(line);
  console::print();
  console::print("  Email Forensics • Thread Reconstruction • Actor Analysis");
  console::print();
}

int run(int argc, char** argv) {
  // A console closed under us must not end the program through a write.
  ::signal(SIGPIPE, SIG_IGN);
  // Ctrl+C in a wait or a prompt ends the program with 130 and without the lock file; the idle
  // loop and indexing runs stop in their own way.
  interrupts::install();
  // No setup page is trusted until this process's own setup server answers on its port.
  api::set_setup_origin_port(0);

  data_dir::get_data_dir();
  config::default_store();
  data_dir::migrate_old_data();
  data_dir::print_data_locations();
  // Messages shown by an earlier run that ended before removing its copies.
  outlook::files::remove_opened_copies();
  // Called only for their effect: the first call fixes each path for the rest of the process.
  snapshot_file();
  config_file();

  start_splash();
  logging::setup_logging();

  const auto& lock_file = lock_file_path();
  // A forced start removes the lock before the check below looks at it; in the other order the old
  // lock could still end this start.
  if (force_start_requested(argc, argv)) force_remove_lock(lock_file);
  // Returns before this process writes the lock file or registers it for removal, so the running
  // instance keeps its own.
  if (check_single_instance(lock_file) == InstanceCheck::kAlreadyRunning) return 0;
  write_lock_file(lock_file);
  interrupts::remove_on_interrupt(lock_file);

  print_banner();

  api::check_for_update();

  if (is_port_in_use(SETUP_PORT)) {
    console::print("⚠ Port " + std::to_string(SETUP_PORT) +
                   " already in use — clearing zombie process...");
    // This ends only a process with this program's file name. If another program holds port 9000,
    // nothing is ended and start-up goes on after the half second.
    kill_zombie_process(SETUP_PORT);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  _run_prereqs_gate(SETUP_PORT);
  _run_eula_gate(SETUP_PORT);

  if (config::is_first_run()) {
    console::print("Welcome to Selvarin!");
    console::print("This is your first time running Selvarin.");
    console::print();
    launch_setup_wizard();
  } else {
    console::print("Welcome back!");
    console::print();
    launch_main_app();
  }
  return 0;
}

// Waits for Enter before returning, so the message can still be read in a window that closes with
// the process.
int report_fatal(std::string_view text) {
  console::print();
  console::print();
  console::print("✗ Selvarin encountered an error:");
  console::print("  " + std::string(text));
  console::print();
  console::print("Please report this error:");
  console::print(std::string("  Email: ") + support_contact_address());
  console::print();
  console::prompt_enter_to_exit();
  return 1;
}

}  // namespace

const std::filesystem::path& snapshot_file() {
  // A local static is initialised once, even when several threads make the first call together, so
  // the returned reference stays valid and the path does not change.
  static const std::filesystem::path path = data_dir::get_data_file_path("kivrel_snapshot.json");
  return path;
}

const std::filesystem::path& config_file() {
  static const std::filesystem::path path = data_dir::get_data_file_path("config.json");
  return path;
}

bool claim_browser_guard() {
  // exchange sets the flag and returns its old value in one atomic step, so of two threads calling
  // at once only one sees false and gets true. The flag is never cleared.
  return !g_browser_lock.exchange(true);
}

// Catching everything here makes sure the stack unwinds and destructors run; with an uncaught
// exception the language does not promise that. ProcessExit needs its own handler because it is
// not a std::exception.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const ProcessExit& exit) {
    return exit.code;
  } catch (const std::exception& e) {
    return report_fatal(e.what());
  } catch (...) {
    return report_fatal("unknown failure");
  }
}

}  // namespace kivrel::launcher
