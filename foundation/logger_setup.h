#pragma once

#include <filesystem>

namespace kivrel::logging {

// <LOCALAPPDATA stand-in>/KIVREL/logs. It does not follow KIVREL_DATA_DIR.
std::filesystem::path diagnostic_log_dir();

// Sets up the diagnostic log once per process: the rotating "kivrel_debug.log", the capture of
// standard output (INFO) and standard error (WARNING) at the descriptor level, the real console
// as a second destination when KIVREL_DEV_MODE is "1", the crash capture, and the four start
// records. Never fails outwards: when the folder or the file cannot be made it writes an
// emergency file and leaves everything as it was.
//
// Outside developer mode the captured bytes are also passed on to the real streams, so a user
// who starts the program from a terminal still sees its console lines; a desktop launch sends
// them nowhere, as before. The capture ends at process exit, after the pipes are drained.
void setup_logging();

// Has the diagnostic log record what standard output holds so far, a line without its end
// included: a prompt is logged when input is awaited, not joined to the next line. No-op
// without setup_logging().
void flush_pending_output();

}  // namespace kivrel::logging
