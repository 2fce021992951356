#pragma once

// One folder's part of a run: its mail items, newest first, as events.

#include <cstdint>
#include <string>
#include <vector>

#include "indexer/folder_resolution.h"
#include "indexer/passed_over.h"
#include "indexer/progress_writer.h"
#include "outlook/outlook.h"
#include "storage/event_record.h"

namespace kivrel::indexer {

// One folder's scan, newest first, down to the cutoff or the limit.
struct FolderScan {
  const FolderEntry& entry;
  const outlook::DateTime& cutoff;
  std::int64_t limit;
  const std::string& mailbox_name;
  ProgressWriter& progress;
  std::vector<EventRecord>& events;
  std::vector<std::string>& logs;
  PassedOver& passed_over;
};

// The events of the scan's folder appended to s.events; answers how many. Items that are no
// mail are counted as passed over; a message that cannot be read is skipped, a lost
// connection throws, and an interrupt throws RunStopped.
std::int64_t export_folder(const FolderScan& s);

}  // namespace kivrel::indexer
