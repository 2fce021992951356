#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kivrel {

// Replaces the file at path with contents so that a concurrent reader sees either the old file
// or the new one: writes path + ".tmp", flushes and fsyncs it, renames it over path and fsyncs
// the directory. The temporary file is removed on every failure. Returns an empty text on
// success, else what failed.
std::string atomic_replace_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace kivrel
