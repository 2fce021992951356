#pragma once

// Helpers the mailbox-layer tests share: temporary directories, the sample-mailbox generator,
// and a snapshot of a source's bytes and times.

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace kivrel::outlook::testing {

// The shared temporary folder of every subsystem's tests.
using kivrel::testing::TempDir;

// Runs tools/generate_mailbox.py; returns false (and the test should fail) when it cannot.
bool generate_mailbox(const std::string& format, int count, int seed,
                      const std::filesystem::path& out);

// Every file below root: its bytes' hash, size, modification and change times.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root);

std::filesystem::path corpus(const char* name);

}  // namespace kivrel::outlook::testing
