#pragma once

#include <optional>

// The indexing runs the launcher starts: the indexer on the main thread, the query API on
// port 8000 beside it showing "/progress", which then goes on serving the main interface.
namespace kivrel::launcher {

// The progress server's first-choice port; when another program holds it, the next free one up
// to PROGRESS_PORT + 9 is used.
inline constexpr int PROGRESS_PORT = 8000;

// A full index with the progress page, then the idle loop. A failed run ends the process with
// exit code 1 after the prompt.
void launch_indexing();

// An incremental refresh with the progress page (only when the browser guard is free), then
// the idle loop. A failed run never ends the process: the old snapshot stays in use.
void launch_incremental_refresh();

// A full index without any page, then the main-application launch.
void launch_indexing_without_ui();

// The incremental refresh without any page, then the main-application launch.
void launch_incremental_refresh_without_ui();

// Starts the query API on 127.0.0.1:8000, or the next free port, on a background thread: the
// port it serves on, or nullopt when the API cannot be initialised or no port is free.
std::optional<int> run_progress_server();

}  // namespace kivrel::launcher
