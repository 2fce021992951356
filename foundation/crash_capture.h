#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kivrel::logging {

// The calls leading here, outermost first, one per line; `skip` leaves out the innermost frames.
std::string current_stack_trace(int skip = 1);

// Inside a catch block: the calls leading to where the failure is handled, as above, and the
// line "{type}: {text}" of the failure. Outside one: the calls and "unknown: (no failure)".
std::string caught_failure_trace();

// Writes "kivrel_crash_{%Y%m%d_%H%M%S}.log" in `log_dir` and returns its path; a failure to
// write it is ignored (the path is returned all the same).
std::filesystem::path write_crash_report(const std::filesystem::path& log_dir,
                                         std::string_view failure_type, std::string_view text,
                                         std::string_view trace);

// For a failure that ends the process: the crash file, the CRITICAL record naming it with the
// trace, and the error message box when a display is available.
void report_unhandled_failure(const std::filesystem::path& log_dir, std::string_view failure_type,
                              std::string_view text, std::string_view trace);

// Routes std::terminate (an exception no code caught, on any thread) and the fatal signals
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) into the crash report. A fatal signal writes the
// crash file and the record with the trace but shows no box, since a window cannot safely be
// opened from a signal handler; the signal then takes its earlier course.
// `drain_output`, when given, runs first on an uncaught failure, so console lines printed just
// before it reach the log ahead of the crash record.
void install_crash_handler(const std::filesystem::path& log_dir, void (*drain_output)() = nullptr);

// Writes "kivrel_emergency_{%Y%m%d_%H%M%S}.log" in the temporary folder with the two lines
// "KIVREL logging setup failed" and the message. Never fails outwards.
void emergency_log(std::string_view message);

}  // namespace kivrel::logging
