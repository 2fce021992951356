/*
 * Detects another running copy of the program through a file that holds its owner's process id. An
 * existing file is settled first, by force_remove_lock or check_single_instance; then
 * write_lock_file records this process and hooks cleanup_lock to its exit. Trouble reading,
 * removing or writing the file during start-up is printed, and start-up goes on.
 */
#include "launcher/single_instance.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "foundation/atomic_file.h"
#include "foundation/console.h"
#include "foundation/data_directory.h"
#include "foundation/platform_desktop.h"
#include "foundation/platform_process.h"
#include "foundation/unicode_text.h"
#include "launcher/splash_window.h"

namespace kivrel::launcher {

namespace fs = std::filesystem;

namespace {

// Throws on an unreadable file as well as on text that is no whole number; check_single_instance
// catches both and removes the file.
long long read_recorded_pid(const fs::path& lock_file) {
  std::ifstream in(lock_file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + lock_file.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + lock_file.string());
  const std::string raw = buf.str();
  const std::string_view text = unicode::trim_ascii(raw);
  long long pid = 0;
  // std::from_chars takes no leading plus sign, so one is stepped over: "+42" reads as 42.
  const char* begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(begin, end, pid);
  // Parsing stops at the first character that does not fit, so "12ab" leaves ptr short of end. A
  // number too large for long long shows up in ec.
  if (text.empty() || ec != std::errc{} || ptr != end) {
    throw std::runtime_error("lock file does not hold a process id: '" + std::string(text) + "'");
  }
  return pid;
}

void report_running_instance(long long pid, const fs::path& lock_file) {
  const std::string id = std::to_string(pid);
  console::print("⚠ Selvarin is already running!");
  console::print("   Existing process ID: " + id);
  console::print();
  console::print("Please use the existing Selvarin window, or close it first.");
  const std::string text = "Selvarin is already running (Process ID: " + id +
                           ").\n\nPlease use the existing Selvarin window, or close it first.\n\n"
                           "If you're sure Selvarin is not running, delete the lock file:\n" +
                           lock_file.string();
  // This process ends here; its splash would only hide the box.
  _close_splash();
  if (!platform::show_message_box("Selvarin — Already Running", text,
                                  platform::MessageIcon::kWarning)) {
    console::prompt_enter_to_exit();
  }
}

// A file that is already gone counts as removed.
bool remove_file(const fs::path& p, std::error_code& ec) {
  // fs::remove returns false without an error when the path does not exist, so the verdict rests
  // on ec and not on the return value.
  fs::remove(p, ec);
  return !ec;
}

}  // namespace

const fs::path& lock_file_path() {
  static const fs::path path = data_dir::get_data_file_path(".kivrel_running.lock");
  return path;
}

// The recorded id is not read here, so the file goes even when its owner is alive.
void force_remove_lock(const fs::path& lock_file) {
  console::print("⚠ Force start mode - removing any existing lock file...");
  std::error_code ec;
  if (fs::exists(lock_file, ec)) {
    if (remove_file(lock_file, ec)) {
      console::print("✓ Lock file removed");
    } else {
      console::print("Warning: Could not remove lock file: " + ec.message());
    }
  }
  console::print();
}

InstanceCheck check_single_instance(const fs::path& lock_file) {
  std::error_code ec;
  // fs::exists also gives false when the query itself fails, and start-up then proceeds.
  if (!fs::exists(lock_file, ec)) return InstanceCheck::kProceed;
  try {
    const long long pid = read_recorded_pid(lock_file);
    // A live id is the one case that answers kAlreadyRunning; a stale file leads to kProceed even
    // when it cannot be removed.
    if (platform::is_process_alive(pid)) {
      report_running_instance(pid, lock_file);
      return InstanceCheck::kAlreadyRunning;
    }
    console::print("⚠ Found stale lock file (process not running), removing...");
    if (remove_file(lock_file, ec)) {
      console::print("✓ Stale lock removed");
    } else {
      console::print("Warning: Could not remove stale lock: " + ec.message());
      console::print("Continuing anyway...");
    }
  } catch (const std::exception& e) {
    console::print(std::string("⚠ Found problematic lock file, removing... (") + e.what() + ")");
    if (remove_file(lock_file, ec)) {
      console::print("✓ Lock file removed");
    } else {
      console::print("Warning: Could not remove lock file");
      console::print("If Selvarin fails to start, manually delete: " + lock_file.string());
    }
  }
  return InstanceCheck::kProceed;
}

void write_lock_file(const fs::path& lock_file) {
  try {
    // Whole or not at all: a second instance reading a half-written file would take it for
    // a broken lock and delete it.
    write_file_atomically(lock_file, std::to_string(::getpid()));
  } catch (const std::exception& e) {
    console::print(std::string("Warning: Could not create lock file: ") + e.what());
  }
  // Exit handlers run on std::exit or a return from main, not when a signal kills the process; a
  // file left that way is what the stale branch above clears. Call lock_file_path() before this
  // registration, so that its static path is destroyed only after the handler has run.
  std::atexit(cleanup_lock);
}

// An exit handler takes no arguments, so the path comes from lock_file_path(); write_lock_file
// must have been given that same path. The error_code overload keeps a failed removal from
// throwing during exit.
void cleanup_lock() {
  std::error_code ec;
  fs::remove(lock_file_path(), ec);
}

}  // namespace kivrel::launcher
