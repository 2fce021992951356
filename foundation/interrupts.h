#pragma once

#include <filesystem>

// Ctrl+C and SIGTERM for the whole process. Once installed, a signal inside an
// InterruptScope only raises a flag that the scope's owner polls (the idle loop, an indexing
// run); anywhere else the process removes the files named with remove_on_interrupt (the
// single-instance lock) and ends at once with exit code 130.
namespace kivrel::interrupts {

inline constexpr int kExitCode = 130;

// Sets the handlers; idempotent.
void install();
// A file to delete when an interrupt ends the process outside every scope. A few at most.
void remove_on_interrupt(const std::filesystem::path& path);

// True after a signal that arrived inside a scope, until clear().
bool requested();
void clear();

// While one lives (they nest), signals are the owner's to act on.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

}  // namespace kivrel::interrupts
