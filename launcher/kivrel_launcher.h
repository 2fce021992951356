#pragma once

#include <filesystem>

namespace kivrel::launcher {

// The setup server's port; every launcher path uses this one constant.
inline constexpr int SETUP_PORT = 9000;
// The query API's first-choice port.
inline constexpr int MAIN_API_PORT = 8000;

// Data directory + "kivrel_snapshot.json" and + "config.json", fixed at start-up.
const std::filesystem::path& snapshot_file();
const std::filesystem::path& config_file();

// The browser guard: true for the first caller only, which then opens its page; every later
// guarded opening is skipped. Safe from any thread.
bool claim_browser_guard();

// The process's entry: runs the start-up sequence and returns the exit code. A failure that
// escapes it is reported with the support address and gives exit code 1.
int main(int argc, char** argv);

}  // namespace kivrel::launcher
