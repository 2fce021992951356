#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

// Runs the real `selvarin` executable with a controlled environment and reads its console.
class LauncherProcess {
 public:
  // Temporary data, XDG data and home folders, so a run never touches the real home.
  struct Sandbox {
    kivrel::testing::TempDir dir;
    std::filesystem::path root = dir.path(), data = root / "data", xdg = root / "xdg",
                          home = root / "home";
    Sandbox();
    std::filesystem::path lock_file() const { return data / ".kivrel_running.lock"; }
    std::filesystem::path debug_log() const { return xdg / "KIVREL" / "logs" / "kivrel_debug.log"; }
  };

  // `extra_env` entries ("NAME=value") are added to the controlled environment.
  LauncherProcess(const Sandbox& box, std::vector<std::string> args = {},
                  std::vector<std::string> extra_env = {});
  ~LauncherProcess();

  pid_t pid() const { return pid_; }
  // True once the console output holds `text`; false after the timeout.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string output();
  void interrupt();
  // The exit code, or nullopt when it did not end in time (it is then killed).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

std::string read_text(const std::filesystem::path& p);

// Moves the calling thread, and every process it starts from then on, into a network namespace
// of its own with the loopback interface up, so the program's fixed ports meet nothing else.
// Returns why it could not (not root, no namespaces, no `ip`), for the test to skip with.
std::optional<std::string> enter_private_network();

// Why the browser part of a test cannot run here (no node, chromium or playwright-core), if so.
std::optional<std::string> browser_missing();

// The console line of a launcher that has started and waits for Ctrl+C.
inline constexpr const char* kIdle = "Running... (waiting for Ctrl+C)";
// Expects `text` in a process's output, which a failure shows.
void expect_in(const std::string& out, const std::string& text);
// Writes a JSON file as a user or an earlier run would.
void write_json(const std::filesystem::path& p, const nlohmann::ordered_json& j);
