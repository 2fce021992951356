#pragma once

#include <filesystem>
#include <string_view>

namespace kivrel {

// Replaces `path` whole with `content`: writes `path` + ".tmp" in the same folder, flushes and
// fsyncs it, renames it over `path` and fsyncs the folder, so readers see the old file or the
// new one, never a part. The temporary file is removed on every failure path. The file is
// private (0600) whatever the umask.
// Throws std::system_error naming the failed step.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace kivrel
