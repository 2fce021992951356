/*
 * Runs the indexer on the calling thread while a background query server shows its progress page.
 * Both runs with a page take the same path: start the server, wait until its port answers, hand an
 * open setup page over to it, index, record the count, then idle. When no server comes up, they
 * stop the setup server and use the variant without a page, which goes on to launch_main_app. A
 * run the user stops leaves through ProcessExit; a failed full index ends the process with code 1,
 * while a failed refresh carries on with the old snapshot.
 */
#include "launcher/indexing_runs.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/config_manager.h"
#include "foundation/console.h"
#include "foundation/data_directory.h"
#include "foundation/interrupts.h"
#include "foundation/text_format.h"
#include "indexer/kivrel_pellwick_export_enhanced.h"
#include "launcher/app_launch.h"
#include "launcher/browser_page.h"
#include "launcher/idle_loop.h"
#include "launcher/kivrel_launcher.h"
#include "launcher/port_utils.h"
#include "launcher/process_exit.h"
#include "launcher/query_server_host.h"
#include "launcher/setup_handoff.h"
#include "launcher/snapshot_count.h"

namespace kivrel::launcher {

namespace {

namespace fs = std::filesystem;
using Json = config::Json;

std::string progress_url(int port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/progress";
}
// Ten tests with a one-second sleep before each, so a server that does not answer delays the
// fallback by at least ten seconds.
constexpr int kProgressServerTests = 10;

void print_wait(int n, int tests) {
  console::print("  Waiting for progress server… (" + std::to_string(n) + "/" +
                 std::to_string(tests) + ")");
}

// A missing key counts as 2000. The limit is compared as a double so that whole and fractional
// numbers both reach the UNLIMITED test; below it, whole numbers get thousands separators and
// other values, a string for example, go through display_text.
std::string limit_text(const Json& indexing) {
  const auto it = indexing.find("max_items_per_folder");
  const Json limit = it == indexing.end() ? Json(2000) : *it;
  if (limit.is_number() && limit.get<double>() >= static_cast<double>(indexer::kUnlimitedItems)) {
    return "UNLIMITED";
  }
  if (limit.is_number_integer()) return with_thousands(limit.get<long long>());
  return display_text(limit);
}

void print_config_line() {
  const Json config = config::load_config();
  const auto it = config.find("indexing");
  // A missing "indexing" entry, or one that is not an object, becomes an empty object, so the line
  // still prints, with "None days" and the default limit.
  const Json indexing = it != config.end() && it->is_object() ? *it : Json::object();
  const auto days = indexing.find("time_range_days");
  std::string range = "None days";
  if (days != indexing.end()) {
    // Only a whole number can go to describe_time_range; a value such as 1.5 is shown as it is,
    // followed by " days".
    range = days->is_number_integer() ? config::describe_time_range(days->get<long long>())
                                      : display_text(*days) + " days";
  }
  console::print("✓ Config: " + range + ", " + limit_text(indexing) + " emails/folder");
  console::print();
}

// Records the new snapshot's count and the time; `warn_prefix` opens the failure line.
void record_last_indexed(const std::string& warn_prefix) {
  // The snapshot is already on disk at this point, so a count that cannot be read or a config that
  // cannot be written gives a warning and the caller goes on.
  try {
    const long long count = _read_snapshot_event_count(snapshot_file());
    config::update_last_indexed(count);
    console::print("✓ Config updated: last_indexed timestamp and count (" + with_thousands(count) +
                   " emails)");
  } catch (const std::exception& e) {
    console::print(warn_prefix + e.what());
  }
}

// A run the user stopped ends the program: the earlier snapshot and the progress file's record
// of the stop stay, the lock file goes with the exit-time clean-up.
[[noreturn]] void exit_stopped(const indexer::RunStopped& e) {
  console::print();
  console::print(std::string("✗ ") + e.what());
  // ProcessExit does not derive from std::exception, so the handlers for ordinary failures further
  // up let it through and main turns it into the exit code.
  throw ProcessExit{interrupts::kExitCode};
}

// Returns after success and after an ordinary failure alike, so callers need no result to check;
// only a stop by the user leaves by exception, through exit_stopped.
void run_incremental(const char* failure_name) {
  try {
    indexer::main(indexer::RunMode::kIncremental);
    console::print("✓ Incremental refresh complete");
  } catch (const indexer::RunStopped& e) {
    exit_stopped(e);
  } catch (const std::exception& e) {
    console::print(std::string("[WARN] ") + failure_name + ": " + e.what() +
                   " — continuing with existing snapshot");
  }
}

// Call it only from inside a catch block: print_failure_trace rethrows the exception being handled
// to read its type and nested causes.
[[noreturn]] void fail_full_index(const char* what) {
  console::print();
  console::print(std::string("✗ Indexing failed: ") + what);
  print_failure_trace();
  exit_after_prompt(1);
}

// The wizard's page, if one is open, learns where the progress page is before its server stops:
// it asks every half second, so it is given a second to read the signal.
void hand_over_setup(std::optional<int> progress_port, std::string_view page,
                     const char* signalled) {
  // Without a port there is nothing to signal, which is why callers may then pass a null
  // `signalled`. The setup server is stopped in either case.
  if (progress_port && signal_own_setup_server(*progress_port, page)) {
    console::print(signalled);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  _shutdown_own_setup_server();
}

}  // namespace

std::optional<int> run_progress_server() {
  // PROGRESS_PORT + 9 is 8009 and the range includes both ends, so ten ports are tried, starting
  // with 8000.
  return start_query_server_from(PROGRESS_PORT, PROGRESS_PORT + 9);
}

// Every way out before the indexer starts first deals with the setup server, then hands the whole
// job to launch_indexing_without_ui and returns, so the index is not run twice.
void launch_indexing() {
  console::print("Starting email indexing...");
  console::print();
  console::print("Preparing configuration...");
  print_config_line();

  console::print("Starting progress monitoring server...");
  const std::optional<int> port = run_progress_server();
  if (!port) {
    hand_over_setup(std::nullopt, {}, nullptr);
    launch_indexing_without_ui();
    return;
  }
  // The setup page and the browser are sent to this port next, so it has to accept connections
  // before the handover.
  if (!wait_for_port(*port, kProgressServerTests, print_wait)) {
    console::print("ERROR: Progress server failed to start — falling back to no-UI mode");
    hand_over_setup(std::nullopt, {}, nullptr);
    launch_indexing_without_ui();
    return;
  }
  console::print("✓ Progress server running on port " + std::to_string(*port));
  hand_over_setup(port, "/progress", "✓ Signalled setup wizard — indexing progress ready");

  // A full index always shows its progress, even where the guard is already taken.
  claim_browser_guard();
  console::print("✓ Opening progress monitor: " + progress_url(*port));
  open_page(progress_url(*port));

  console::print();
  console::print("Starting indexer on main thread...");
  console::print("Indexing in progress... (monitor in browser)");
  console::print("This window will continue automatically when indexing completes.");
  console::print();
  try {
    // Blocks this thread until the index is complete, while the server answers the progress page
    // from the background.
    indexer::main(indexer::RunMode::kFull);
  } catch (const indexer::RunStopped& e) {
    exit_stopped(e);
  } catch (const std::exception& e) {
    fail_full_index(e.what());
  }
  console::print();
  console::print("✓ Indexing complete!");
  record_last_indexed("[WARN] Could not update last_indexed: ");
  std::this_thread::sleep_for(std::chrono::seconds(2));

  print_running_block("• Main app will open automatically after indexing");
  run_idle_loop();
}

// Follows the steps of launch_indexing, with two differences: the page opens only if the browser
// guard is still free, and a failed run does not end the process.
void launch_incremental_refresh() {
  console::print("Starting incremental refresh (auto-refresh on open)...");
  console::print();
  const std::optional<int> port = run_progress_server();
  if (!port) {
    hand_over_setup(std::nullopt, {}, nullptr);
    launch_incremental_refresh_without_ui();
    return;
  }
  if (!wait_for_port(*port, kProgressServerTests, print_wait)) {
    console::print("[WARN] Progress server failed to start — running refresh without UI");
    hand_over_setup(std::nullopt, {}, nullptr);
    launch_incremental_refresh_without_ui();
    return;
  }
  console::print("✓ Progress server running on port " + std::to_string(*port));
  hand_over_setup(port, "/", "✓ Signalled setup wizard — incremental refresh starting");

  // The wizard's or a gate's page, when it holds the guard, moves to the server by itself.
  if (claim_browser_guard()) {
    console::print("✓ Opening progress monitor: " + progress_url(*port));
    open_page(progress_url(*port));
  }
  console::print("Running incremental refresh on main thread...");
  run_incremental("Incremental refresh failed");
  record_last_indexed("[WARN] Could not update last_indexed in config: ");

  console::print();
  std::error_code ec;
  // With an error code the removal does not throw, so a marker file that is not there, or cannot
  // be removed, does not disturb the run.
  fs::remove(data_dir::get_data_file_path(".auto_refresh_skipped_outlook"), ec);
  console::print();
  print_running_block("• Main app will open automatically after refresh");
  run_idle_loop();
}

// run_incremental comes back even after a failure, so launch_main_app then starts on the snapshot
// that is already there.
void launch_incremental_refresh_without_ui() {
  run_incremental("Incremental refresh failed");
  record_last_indexed("[WARN] Could not update last_indexed in config: ");
  launch_main_app();
}

void launch_indexing_without_ui() {
  console::print("Running indexer without progress UI...");
  console::print("Watch this console for progress updates.");
  console::print();
  try {
    indexer::main(indexer::RunMode::kFull);
    console::print();
    console::print("✓ Indexing complete!");
    // The inner handler stores 0 when the count cannot be read; without it the outer handler would
    // report a finished index as failed.
    try {
      config::update_last_indexed(_read_snapshot_event_count(snapshot_file()));
    } catch (const std::exception&) {
      config::update_last_indexed(0);
    }
    console::print();
    console::print("Starting main application...");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    launch_main_app();
  } catch (const indexer::RunStopped& e) {
    exit_stopped(e);
  } catch (const std::exception& e) {
    fail_full_index(e.what());
  }
}

}  // namespace kivrel::launcher
