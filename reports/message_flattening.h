#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "thread_builder/thread_node.h"

namespace kivrel {

// The thread's messages as flattened message records (JSON objects), ordered by timestamp text
// (missing first; equal ones in tree walk order) and numbered from 1 in `sequenceNumber`.
// Work is proportional to the thread; nothing is cached or changed.
nlohmann::ordered_json _flatten_thread_messages(const ThreadNode& root);

// The thread's events in the same order, without building records: for the cheap tests the
// reports and the statistics make before (or instead of) flattening.
std::vector<const EventRecord*> chronological_events(const ThreadNode& root);

}  // namespace kivrel
