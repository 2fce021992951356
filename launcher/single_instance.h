#pragma once

#include <filesystem>

// The single-instance lock: ".kivrel_running.lock" in the data directory holding the owner's
// process id as decimal digits.
namespace kivrel::launcher {

// The lock file's path; fixed at the first call.
const std::filesystem::path& lock_file_path();

// The force-start switch: removes any existing lock file, reporting what it did.
void force_remove_lock(const std::filesystem::path& lock_file);

enum class InstanceCheck { kProceed, kAlreadyRunning };

// Settles an existing lock file: a live owner is reported (message box, else the console
// prompt) and answers kAlreadyRunning; a stale or unreadable file is removed.
InstanceCheck check_single_instance(const std::filesystem::path& lock_file);

// Writes this process's id and registers cleanup_lock for process exit; a failure is reported
// and start-up goes on without a lock.
void write_lock_file(const std::filesystem::path& lock_file);

// Exit-time removal of whatever file is at the lock path; failures ignored.
void cleanup_lock();

}  // namespace kivrel::launcher
