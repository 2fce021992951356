/*
 * Brings up the diagnostic log in a fixed order: folder, log file, copies of the real output
 * streams, stream capture, crash handler, start records. A failure at the folder or the file ends
 * the setup there with an emergency note, while a failed capture only costs a warning. The capture
 * object is shared through g_capture with the exit handler and flush_pending_output().
 */
#include "foundation/logger_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/crash_capture.h"
#include "foundation/logging.h"
#include "foundation/platform_env.h"
#include "foundation/private_files.h"
#include "foundation/root_logger.h"
#include "foundation/stream_capture.h"
#include "foundation/version.h"

namespace kivrel::logging {

namespace fs = std::filesystem;

namespace {

// Lives until the process ends; stopped by the exit handler below.
StreamCapture* g_capture = nullptr;

void stop_capture_at_exit() {
  if (g_capture != nullptr) g_capture->stop();
}

void setup_once() {
  const fs::path log_dir = diagnostic_log_dir();
  std::error_code ec;
  // Also the folder above, the data folder of an installed program.
  tighten_private_dir(log_dir);
  // The parent folder is tried only when the first call succeeds; the check below reads ec for
  // both.
  if (make_private_dir(log_dir, ec)) make_private_dir(log_dir.parent_path(), ec);
  if (ec) {
    emergency_log("Could not create log directory " + log_dir.string() + ": " + ec.message());
    return;
  }
  const fs::path log_path = log_dir / "kivrel_debug.log";
  std::string error;
  auto writer = RotatingFileWriter::open(log_path, error);
  if (!writer) {
    emergency_log("Could not open log file " + log_path.string() + ": " + error);
    return;
  }
  // Attached before the capture starts, so the warnings and start records below go to the file and
  // not to standard error.
  root::attach_file(std::move(writer));

  // The copies are taken while descriptors 1 and 2 still lead to the real streams. The 3 is the
  // lowest number fcntl may choose, so a copy never lands on a standard descriptor, and CLOEXEC
  // keeps it out of programs started later.
  const int real_stdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int real_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const char* dev = std::getenv("KIVREL_DEV_MODE");
  const bool dev_mode = dev != nullptr && std::strcmp(dev, "1") == 0;
  if (dev_mode && real_stdout >= 0) root::attach_console(real_stdout);

  if (real_stdout >= 0 && real_stderr >= 0) {
    // In developer mode the console already shows every record; passing the raw bytes on as
    // well would show each line twice.
    auto capture = StreamCapture::start(real_stdout, real_stderr, !dev_mode, error);
    if (capture) {
      g_capture = capture.release();
      std::atexit(stop_capture_at_exit);
    } else {
      warning("Could not capture standard output and error: " + error);
    }
  } else {
    warning(std::string("Could not capture standard output and error: ") + std::strerror(errno));
  }

  install_crash_handler(log_dir, stop_capture_at_exit);

  const std::string version = kProgramVersion[0] != '\0' ? kProgramVersion : "unknown";
  const std::string rule(60, '=');
  info(rule);
  info("KIVREL v" + version + " started");
  info("Log file: " + log_path.string());
  info(rule);
}

}  // namespace

fs::path diagnostic_log_dir() {
  return platform::local_app_data_dir() / "KIVREL" / "logs";
}

void setup_logging() {
  static std::once_flag once;
  // Callers that arrive during the setup wait for it to finish. An early return counts as done
  // too, so a failed setup is not tried again.
  std::call_once(once, setup_once);
}

void flush_pending_output() {
  if (g_capture != nullptr) g_capture->flush_partial_lines();
}

}  // namespace kivrel::logging
