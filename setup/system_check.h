#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "outlook/outlook_scanner.h"

namespace kivrel::outlook {
class Installation;
}

// The checks the setup wizard, the prerequisites page and the launcher's gate share.
namespace kivrel::setup {

inline constexpr std::uintmax_t kMinimumFreeBytes = 524'288'000;  // 500 MiB

struct SystemCheck {
  bool windows_ok = false;
  bool outlook_ok = false;
  outlook::PrerequisiteResult prerequisites;
  bool disk_space_ok = false;
  bool port_available = false;
};

// Whether this is a platform the program supports (the key keeps its historical name).
bool windows_ok();

// The mailbox is usable: reachable, the classic edition, and holding local data.
bool outlook_ok(const outlook::PrerequisiteResult& prerequisites);

// Free bytes on the volume of `dir` (statvfs), or nullopt when they cannot be measured.
std::optional<std::uintmax_t> free_bytes(const std::filesystem::path& dir);

// More than 500 MiB free; false when unmeasured.
bool disk_space_ok(std::optional<std::uintmax_t> free);

// Nothing accepts a connection on 127.0.0.1:port; true when the probe itself cannot be made.
bool port_available(int port);

SystemCheck run_system_check(outlook::Installation& installation,
                             std::optional<std::uintmax_t> free, int main_port);

// The record of GET /api/setup/system-check.
nlohmann::ordered_json system_check_record(const SystemCheck& check);

// All four: platform, mailbox, disk and the query API's port.
bool recheck_passed(const SystemCheck& check);

// The record of POST /api/prereqs-recheck: `passed` first, `outlook_error` last.
nlohmann::ordered_json recheck_record(const SystemCheck& check);

// Where the mailbox list comes from, for the wizard: `source` ("environment", "profile" or
// "discovery"), `location`, the `searched` places, the `stores` found, and `how_to_point`.
nlohmann::ordered_json mailbox_source_record(const std::filesystem::path& data_dir);

}  // namespace kivrel::setup
