#pragma once

#include <filesystem>

namespace kivrel::launcher {

// Number of events in a snapshot file, encrypted or in an older plaintext form. Never fails:
// an unreadable file gives 0 and the warning record "[KSEC-07] ..." in the diagnostic log.
long long _read_snapshot_event_count(const std::filesystem::path& snapshot_path);

}  // namespace kivrel::launcher
