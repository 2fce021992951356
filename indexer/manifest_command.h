#pragma once

#include <filesystem>
#include <optional>

#include "foundation/activity_logger.h"
#include "foundation/config_manager.h"
#include "indexer/custody_manifest.h"

namespace kivrel::indexer {

// `selvarin-indexer --manifest FILE`: the custody manifest of the whole snapshot in the data
// directory, without indexing anything; the control-number prefix and the custodian come from
// `config`. The form comes from `form` or else FILE's extension.
// Prints what it wrote (or why it could not) and records the export in `activity` (when given).
// Returns the process's exit code: 0 when written, 1 otherwise.
int write_manifest_command(const std::filesystem::path& data_dir, const std::filesystem::path& file,
                           std::optional<custody::ManifestForm> form,
                           const config::ConfigStore& config, activity::ActivityLogger* activity);

}  // namespace kivrel::indexer
