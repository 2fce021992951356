/*
 * Decides what SIGINT and SIGTERM do once install() has run. While at least one InterruptScope is
 * alive anywhere in the process, the handler only sets a flag for the code to poll with
 * requested(); otherwise it deletes the registered files and ends the process at once, running no
 * destructors.
 */
#include "foundation/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace kivrel::interrupts {

namespace {

constexpr size_t kMaxPaths = 4;
constexpr size_t kPathBytes = 4096;

std::atomic<int> g_scopes{0};
std::atomic<bool> g_requested{false};
// Written before they are published through g_path_count; read by the handler.
char g_paths[kMaxPaths][kPathBytes];
std::atomic<size_t> g_path_count{0};
std::mutex g_paths_mutex;

// Only async-signal-safe calls here.
void on_signal(int) {
  if (g_scopes.load() > 0) {
    g_requested.store(true);
    return;
  }
  const size_t n = g_path_count.load();
  for (size_t i = 0; i < n; ++i) ::unlink(g_paths[i]);
  ::_exit(kExitCode);
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Many interrupted system calls resume by themselves, so a blocking read may not return to let
    // its caller notice the flag.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  });
}

void remove_on_interrupt(const std::filesystem::path& path) {
  std::lock_guard lock(g_paths_mutex);
  const size_t n = g_path_count.load();
  const std::string& text = path.native();
  // A fifth path, or one of 4096 bytes or more, is not registered; the limit leaves room for the
  // terminating null.
  if (n >= kMaxPaths || text.size() >= kPathBytes) return;
  std::memcpy(g_paths[n], text.c_str(), text.size() + 1);
  // Raised only after the bytes are in place, so the handler does not see a half-written path.
  g_path_count.store(n + 1);
}

bool requested() {
  return g_requested.load();
}

void clear() {
  g_requested.store(false);
}

InterruptScope::InterruptScope() {
  ++g_scopes;
}

InterruptScope::~InterruptScope() {
  --g_scopes;
}

}  // namespace kivrel::interrupts
