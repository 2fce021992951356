#pragma once

#include <filesystem>
#include <string>

#include "storage/event_record.h"
#include "storage/snapshot_document.h"
#include "tests/support/temp_dir.h"

namespace kivrel::testing {

std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

// An event with every field set, including non-ASCII text and characters that need escapes.
EventRecord full_event();

// The document of data/snapshot_golden.json (written by an independent JSON writer): full
// metadata, full_event() and an event of nulls and empty lists.
SnapshotDocument golden_document();
std::string golden_text();

}  // namespace kivrel::testing
