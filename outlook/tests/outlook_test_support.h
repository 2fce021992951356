#pragma once

// Helpers the mailbox-layer tests share: temporary directories, the sample-mailbox generator,
// and a snapshot of a source's bytes and times.

#include <filesystem>
#include <map>
#include <string>

namespace kivrel::outlook::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs tools/generate_mailbox.py; returns false (and the test should fail) when it cannot.
bool generate_mailbox(const std::string& format, int count, int seed,
                      const std::filesystem::path& out);

// Every file below root: its bytes' hash, size, modification and change times.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root);

std::filesystem::path corpus(const char* name);

}  // namespace kivrel::outlook::testing
