#pragma once

// Shared by the harnesses: inputs that the code under test reads as files are written to a
// scratch folder of this process's own.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "outlook/mail_model.h"

namespace kivrel::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Under /dev/shm when there is one: every input rewrites a file, and the snapshot's writer
// syncs each one. Removed when the process ends normally.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    if (const char* t = std::getenv("KIVREL_FUZZ_SCRATCH")) base = t;
    std::string pattern = base + "/kivrel-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern);
  }();
  static const struct Remover {
    ~Remover() {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    }
  } remover;
  return dir;
}

// Writes text to scratch_dir()/name, replacing what was there.
inline std::filesystem::path write_scratch(const std::string& name, std::string_view text) {
  const auto path = scratch_dir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return path;
}

// Everything the indexer asks of a source: the folder tree, each folder's messages and their
// dates, and the messages themselves (at most `per_folder` of each folder, at most `folders`
// folders), without recursion.
inline void read_whole_source(outlook::files::StoreSource& source, std::size_t per_folder,
                              std::size_t folders) {
  std::vector<std::shared_ptr<outlook::files::SourceFolder>> todo{source.root()};
  for (std::size_t seen = 0; !todo.empty() && seen < folders; ++seen) {
    const auto folder = todo.back();
    todo.pop_back();
    (void)folder->name();
    const auto& refs = folder->messages();
    folder->scan_dates();
    for (std::size_t i = 0; i < refs.size() && i < per_folder; ++i) {
      const auto loaded = folder->load(refs[i]);
      if (loaded.data) (void)source.find(refs[i].entry_id);
    }
    for (const auto& child : folder->children()) todo.push_back(child);
  }
}

}  // namespace kivrel::fuzz
