#pragma once

#include <filesystem>
#include <string_view>

namespace kivrel {

// The data directory holds every message path, search term and the snapshot, whose key every
// local user could derive: its folders are 0700 and its files 0600, whatever the umask.

// open(2) of a file of this user's data: never through a symbolic link, close-on-exec, created
// 0600, and an existing file is brought to 0600. -1 with errno on failure.
int open_private_file(const std::filesystem::path& path, int flags);

// Creates `path` (and missing parents) and makes `path` itself 0700. Throws
// std::filesystem::filesystem_error.
void make_private_dir(const std::filesystem::path& path);
// The same without throwing; false on failure.
bool make_private_dir(const std::filesystem::path& path, std::error_code& ec);

// An existing data folder of an earlier version: the folder becomes 0700 and every regular file
// directly in it 0600. Symbolic links and subfolders (a sample mailbox, say) are left as they
// are. Failures are ignored: the files stay as they were.
void tighten_private_dir(const std::filesystem::path& path);

// Writes `content` to a new or truncated private file (no atomic replace). Throws
// std::system_error.
void write_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kivrel
