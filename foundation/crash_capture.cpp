/*
 * Records how the process died, by two routes. An uncaught C++ exception reaches on_terminate,
 * which drains pending output, writes a crash file, logs it and shows a message box. A fatal
 * signal reaches on_fatal_signal, which writes the file and the log through raw descriptors and
 * then passes the signal on. Both share g_crashing, so only the first failure is reported.
 * install_crash_handler must run first, as it sets the folder and the drain hook both routes
 * depend on. The trace functions also serve code that caught a failure and carries on.
 */
#include "foundation/crash_capture.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <typeinfo>

#include "foundation/local_time.h"
#include "foundation/logging.h"
#include "foundation/platform_desktop.h"
#include "foundation/platform_env.h"
#include "foundation/private_files.h"
#include "foundation/root_logger.h"

namespace kivrel::logging {

namespace fs = std::filesystem;

namespace {

const std::string kRule(60, '=');

// Fixed at installation, so the signal handler reads a ready C string and allocates nothing.
char g_log_dir[4096];
// Set by the first failure and never cleared. on_terminate ends in abort(), whose SIGABRT enters
// the signal handler; this flag stops a second report there.
std::atomic<bool> g_crashing{false};
void (*g_drain_output)() = nullptr;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Entry i holds the action that kFatalSignals[i] had before installation.
struct sigaction g_previous[std::size(kFatalSignals)];

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  // Names that are not mangled C++, such as "main", fail to demangle and come back unchanged.
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Inside a catch block (or std::terminate after a throw): the failure's type and text; otherwise
// `type` and `text` keep what the caller set.
void describe_current_failure(std::string& type, std::string& text) {
  std::exception_ptr failure = std::current_exception();
  if (!failure) return;
  // The runtime gives the type even for thrown values outside std::exception, such as an int,
  // where there is no what() to ask.
  if (const std::type_info* t = abi::__cxa_current_exception_type()) type = demangle(t->name());
  try {
    // Rethrowing is how a std::exception_ptr gives access to the object behind it.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "(no description)";
  }
}

// "binary(mangled+0x1f) [0x...]" -> "binary(demangled+0x1f) [0x...]".
std::string readable_frame(const char* frame) {
  std::string s(frame);
  const auto open = s.find('(');
  const auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol, such as "app(+0x1f) [0x...]", has nothing between '(' and '+', so it
  // is returned as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  return s.substr(0, open + 1) + demangle(s.substr(open + 1, plus - open - 1).c_str()) +
         s.substr(plus);
}

std::string crash_file_name() {
  return "kivrel_crash_" + format_local_time(Clock::now(), "%Y%m%d_%H%M%S") + ".log";
}

std::string crash_time_text() {
  std::string t = local_timestamp_text(Clock::now());
  if (const auto pos = t.find('T'); pos != std::string::npos) t[pos] = ' ';
  return t;
}

// The preset type and text stand when terminate was called with no exception in flight, for
// example by destroying a joinable thread.
[[noreturn]] void on_terminate() {
  std::string type = "std::terminate";
  std::string text = "terminate called without an active exception";
  describe_current_failure(type, text);
  if (!g_crashing.exchange(true)) {
    // Output still waiting is passed on first, so that it comes ahead of the crash record.
    if (g_drain_output != nullptr) g_drain_output();
    // Without unwinding the stack still shows where the failure was thrown.
    report_unhandled_failure(g_log_dir, type, text, current_stack_trace(2));
  }
  std::abort();
}

void write_all(int fd, const char* s, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    // An error ends the write quietly; a crashing process has nowhere to report it.
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void write_str(int fd, const char* s) {
  write_all(fd, s, std::strlen(s));
}

// Finds the signal's slot first, since it is needed at the end even when another failure has
// already been reported.
void on_fatal_signal(int sig) {
  size_t slot = 0;
  while (slot < std::size(kFatalSignals) && kFatalSignals[slot] != sig) ++slot;
  if (!g_crashing.exchange(true)) {
    const char* name = sig == SIGSEGV  ? "SIGSEGV"
                       : sig == SIGBUS ? "SIGBUS"
                       : sig == SIGFPE ? "SIGFPE"
                       : sig == SIGILL ? "SIGILL"
                                       : "SIGABRT";
    void* frames[64];
    const int depth = backtrace(frames, 64);
    // Kept to descriptors and fixed buffers: the heap may be what broke.
    char path[4200];
    // The folder takes at most 4095 characters, and the slash, the 32-character file name and the
    // terminator bring that to 4129, within the 4200 of `path`.
    std::snprintf(path, sizeof path, "%s/%s", g_log_dir, crash_file_name().c_str());
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    char head[512];
    std::snprintf(head, sizeof head,
                  "KIVREL CRASH REPORT\n%s\nTime:    %s\nException: %s: %s\n%s\n\n"
                  "Fatal signal %s (%s); calls, innermost first:\n",
                  kRule.c_str(), crash_time_text().c_str(), name, strsignal(sig), kRule.c_str(),
                  name, strsignal(sig));
    // File and log are handled separately, so a crash file that cannot be opened still leaves the
    // calls in the log.
    if (fd >= 0) {
      write_str(fd, head);
      backtrace_symbols_fd(frames, depth, fd);
      ::close(fd);
    }
    const int log_fd = root::file_descriptor();
    if (log_fd >= 0) {
      const std::string record = format_record(
          Clock::now(), Level::kCritical, std::string("UNHANDLED EXCEPTION — crash file: ") + path);
      write_str(log_fd, record.c_str());
      std::snprintf(head, sizeof head, "Fatal signal %s (%s); calls, innermost first:\n", name,
                    strsignal(sig));
      write_str(log_fd, head);
      backtrace_symbols_fd(frames, depth, log_fd);
    }
  }
  // Hand the signal back to whoever had it before (the default action, or a sanitizer's
  // report); it is delivered again when this handler returns.
  if (slot < std::size(kFatalSignals)) {
    sigaction(sig, &g_previous[slot], nullptr);
  } else {
    signal(sig, SIG_DFL);
  }
  raise(sig);
}

}  // namespace

// Lists the calls outermost first and leaves out the `skip` innermost frames, of which frame 0 is
// this function. With 10 frames and a skip of 2, frames 9 down to 2 are listed. At most 64 frames
// are captured.
std::string current_stack_trace(int skip) {
  void* frames[64];
  const int depth = backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block holding both the pointers and the texts, so a
  // single free releases it.
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, depth), std::free);
  std::string trace = "Traceback (most recent call last):\n";
  if (!symbols) return trace;
  for (int i = depth - 1; i >= skip; --i) {
    trace += "  ";
    trace += readable_frame(symbols.get()[i]);
    trace += '\n';
  }
  return trace;
}

// Meant for a catch block. The skip of 2 drops current_stack_trace and this function, so the list
// ends at the caller.
std::string caught_failure_trace() {
  std::string type = "unknown", text = "(no failure)";
  describe_current_failure(type, text);
  return current_stack_trace(2) + type + ": " + text;
}

fs::path write_crash_report(const fs::path& log_dir, std::string_view failure_type,
                            std::string_view text, std::string_view trace) {
  const fs::path path = log_dir / crash_file_name();
  try {
    std::ostringstream out;
    out << "KIVREL CRASH REPORT\n"
        << kRule << "\n"
        << "Time:    " << crash_time_text() << "\n"
        << "Exception: " << failure_type << ": " << text << "\n"
        << kRule << "\n\n"
        << trace << failure_type << ": " << text << "\n";
    write_private_file(path, out.str());
  } catch (...) {
  }
  // The path is returned even when the write failed, because reporting a crash must not throw a
  // second failure.
  return path;
}

// The file and the log record come before the message box, which may wait for the user, so they
// exist even if the process is killed while it is open.
void report_unhandled_failure(const fs::path& log_dir, std::string_view failure_type,
                              std::string_view text, std::string_view trace) {
  const fs::path path = write_crash_report(log_dir, failure_type, text, trace);
  std::string full_trace(trace);
  full_trace += std::string(failure_type) + ": " + std::string(text) + "\n";
  log_failure(Level::kCritical, "UNHANDLED EXCEPTION — crash file: " + path.string(), full_trace);
  try {
    platform::show_message_box(
        "Selvarin — Unexpected Error",
        "Selvarin encountered an unexpected error and needs to close.\n\nA crash report has "
        "been saved to:\n" +
            path.string() + "\n\nPlease include this file if you report a bug.",
        platform::MessageIcon::kError);
  } catch (...) {
  }
}

// Call it once: a second call would save on_fatal_signal itself as the previous action, and the
// signal would then never reach the original one.
void install_crash_handler(const fs::path& log_dir, void (*drain_output)()) {
  g_drain_output = drain_output;
  std::snprintf(g_log_dir, sizeof g_log_dir, "%s", log_dir.c_str());
  // backtrace() loads its unwinder on first use; do that now rather than inside a handler.
  void* warm[1];
  backtrace(warm, 1);
  std::set_terminate(on_terminate);

  // A stack overflow leaves no stack to run the handler on.
  static std::unique_ptr<char[]> alt_stack(new char[1 << 16]);
  stack_t ss{};
  ss.ss_sp = alt_stack.get();
  ss.ss_size = 1 << 16;
  // Registers the spare stack for the calling thread; SA_ONSTACK below makes the handler use it.
  sigaltstack(&ss, nullptr);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // Without SA_NODEFER the signal stays blocked while its handler runs, so the raise at the
    // handler's end waits until it returns.
    sa.sa_flags = SA_ONSTACK;
    sigaction(kFatalSignals[i], &sa, &g_previous[i]);
  }
}

// A last resort for when the normal log is unavailable, so it relies on nothing but the temporary
// folder and swallows its own failures.
void emergency_log(std::string_view message) {
  try {
    const fs::path path =
        platform::temp_dir() /
        ("kivrel_emergency_" + format_local_time(Clock::now(), "%Y%m%d_%H%M%S") + ".log");
    // The shared temporary folder: a new file of our own, never one planted there.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A name already taken, for instance by a call in the same second, also ends here and the
    // message is dropped.
    if (fd < 0) return;
    const std::string text = "KIVREL logging setup failed\n" + std::string(message) + "\n";
    [[maybe_unused]] const auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
  } catch (...) {
  }
}

}  // namespace kivrel::logging
