/*
 * Decides what happens when the program is opened and carries it out. launch_main_app looks first
 * for a refresh request, then for a missing snapshot, and either one leads to indexing. Otherwise
 * the snapshot's age and the settings choose between an incremental refresh and the main
 * interface. Opening the interface means picking a port, starting the query server there, showing
 * the page and entering the idle loop.
 */
#include "launcher/app_launch.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/atomic_file.h"
#include "foundation/config_manager.h"
#include "foundation/console.h"
#include "foundation/data_directory.h"
#include "foundation/text_format.h"
#include "foundation/version.h"
#include "launcher/browser_page.h"
#include "launcher/idle_loop.h"
#include "launcher/indexing_runs.h"
#include "launcher/kivrel_launcher.h"
#include "launcher/port_utils.h"
#include "launcher/process_exit.h"
#include "launcher/query_server_host.h"
#include "launcher/refresh_decision.h"
#include "launcher/setup_handoff.h"
#include "launcher/snapshot_count.h"
#include "outlook/outlook_scanner.h"

namespace kivrel::launcher {

namespace {

namespace fs = std::filesystem;
using Json = config::Json;

constexpr int kServerTests = 15;
constexpr const char* kSkippedOutlookFlag = ".auto_refresh_skipped_outlook";

// A key that is present with a null value gives null, not the fallback. The fallback covers a
// missing key and a parent that isn't an object.
Json member(const Json& object, const char* key, Json fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

// Deletes the old snapshot and the flag, then runs a full index.
void reindex_on_request(const fs::path& flag) {
  console::print("🔄 Refresh requested - re-indexing with new settings...");
  console::print();
  std::error_code ec;
  if (fs::exists(snapshot_file(), ec)) {
    if (fs::remove(snapshot_file(), ec)) {
      console::print("✓ Deleted old snapshot");
    } else {
      console::print("⚠ Could not delete old snapshot: " + ec.message());
    }
  }
  // The request is removed before indexing starts, so that the next launch doesn't delete the
  // snapshot and index again. A failed deletion of the snapshot doesn't stop the run.
  fs::remove(flag, ec);
  launch_indexing();
}

// The port for the main interface: 8000, freed from a leftover instance of this program when
// it can be, else the first free fallback. Ends the process when there is none.
int choose_port() {
  int port = MAIN_API_PORT;
  console::print();
  if (!is_port_in_use(port)) return port;
  console::print("⚠ Port " + std::to_string(port) + " is in use - attempting to free it...");
  if (kill_zombie_process(port)) {
    console::print("✓ Port " + std::to_string(port) + " is now available");
    return port;
  }
  console::print("⚠ Could not free port " + std::to_string(port) + ", trying alternatives...");
  const std::optional<int> free_port = find_available_port(MAIN_API_PORT, 10);
  if (!free_port) {
    console::print("✗ Could not find available port");
    console::print("  Please close Selvarin if it's running elsewhere");
    // This call has to end the process, as the code below reads free_port without another check.
    exit_after_prompt(1);
  }
  console::print("✓ Using port " + std::to_string(*free_port) + " instead");
  return *free_port;
}

void open_main_interface() {
  const int chosen = choose_port();
  console::print("Starting Selvarin API on port " + std::to_string(chosen) + "...");
  // The chosen port may be taken between the probe and the bind: the next free one serves then.
  const std::optional<int> started = start_query_server_from(chosen, MAIN_API_PORT + 9);
  if (!started) {
    console::print("✗ Could not start the Selvarin API");
    console::print("  Please close Selvarin if it's running elsewhere");
    exit_after_prompt(1);
  }
  const int port = *started;
  // The setup server is signalled after the new port answers, so it isn't sent to a page that
  // can't load yet.
  if (wait_for_port(port, kServerTests) && signal_own_setup_server(port, "/")) {
    console::print("✓ Signalled setup wizard — port " + std::to_string(port) + " ready");
  }

  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/?v=" + std::string(kProgramVersion);
  // Without the claim, the address is printed but no page is opened, which avoids a second tab.
  if (claim_browser_guard()) {
    console::print("✓ Opening Selvarin: " + url);
    open_page(url);
  } else {
    console::print("✓ Selvarin already opened at: " + url);
  }
  print_running_block("• URL: " + url);
  run_idle_loop();
}

}  // namespace

bool run_main_server(int port) {
  return start_query_server(port);
}

void launch_main_app() {
  const std::string rule(60, '=');
  console::print();
  console::print(rule);
  console::print(std::string("Selvarin v") + kProgramVersion);
  console::print(rule);
  console::print();
  const Json config = config::load_config();

  const fs::path flag = data_dir::get_data_file_path(".refresh_requested");
  std::error_code ec;
  // Checked before the snapshot, since a request replaces even a fresh one.
  if (fs::exists(flag, ec)) {
    reindex_on_request(flag);
    return;
  }
  if (!fs::exists(snapshot_file(), ec)) {
    console::print("⚠ No email snapshot found - indexing required");
    console::print();
    launch_indexing();
    return;
  }

  LaunchFacts facts;
  facts.snapshot_exists = true;
  // Without a usable last_indexed time there is no age, and facts.age_hours keeps its initial
  // value.
  const std::optional<double> age =
      snapshot_age_hours(member(config, "last_indexed", nullptr), Clock::now());
  if (age) {
    char hours[64];
    std::snprintf(hours, sizeof hours, "%.1f", *age);
    console::print(std::string("✓ Email snapshot found (indexed ") + hours + " hours ago)");
    console::print("  Emails: " + with_thousands(_read_snapshot_event_count(snapshot_file())));
    facts.age_hours = *age;
  } else {
    console::print("✓ Email snapshot found");
    console::print("  Auto-refresh: snapshot age unknown — treating as stale");
  }
  const Json behaviour = member(config, "behaviour", Json::object());
  // Missing settings fall back to a threshold of 1 hour with refresh on open enabled.
  facts.threshold = member(behaviour, "auto_refresh_threshold_hours", 1);
  facts.auto_refresh_on_open = setting_is_true(member(behaviour, "auto_refresh_on_open", true));

  // Supplies the text for the console; the action itself follows from the outcome below, worked
  // out from the same facts.
  const RefreshDecision decision =
      decide_auto_refresh(facts.age_hours, facts.threshold, facts.auto_refresh_on_open);
  // The Outlook check is passed as a function, so it runs when choose_launch_outcome calls it, not
  // beforehand.
  const LaunchOutcome outcome = choose_launch_outcome(
      facts, [] { return outlook::is_outlook_running(*mailbox_installation()); });
  switch (outcome) {
    case LaunchOutcome::kIncrementalRefresh:
      console::print("  Auto-refresh: running incremental refresh (" + decision.text + ")");
      console::print();
      launch_incremental_refresh();
      // Returns without opening the main interface here, unlike the other outcomes, which break
      // and go on to it.
      return;
    case LaunchOutcome::kRefreshSkippedOutlook:
      console::print("  Auto-refresh: skipped — Outlook not visible (use Quick Refresh to update)");
      console::print("  (If Outlook is running in the background, Quick Refresh will work)");
      try {
        // Leaves a marker file in the data directory recording that the refresh was skipped.
        write_file_atomically(data_dir::get_data_file_path(kSkippedOutlookFlag),
                              "outlook_not_running");
      } catch (const std::exception&) {
        // The notice is a courtesy; the main interface opens without it.
      }
      break;
    default:
      console::print(decision.text);
      break;
  }
  open_main_interface();
}

}  // namespace kivrel::launcher
