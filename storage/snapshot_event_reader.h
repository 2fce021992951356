#pragma once

#include <atomic>

// The snapshot's event reading, shared by the parse of a whole snapshot (snapshot_parse.cpp) and
// its reader of single events; not for use outside storage/. Failures are thrown as the types
// below and turned into results by the callers.

#include <simdjson.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "storage/event_record.h"

namespace kivrel::snapshot_read {

namespace od = simdjson::ondemand;

struct ParseFailure {
  simdjson::error_code code;
};

// Throws ParseFailure for an error.
void check(simdjson::error_code err);

// A value nested deeper than json_text::kMaxNesting.
struct TooDeep {};

// Every value that leaves the typed path is read and later written by code that walks it
// recursively, so its nesting is bounded first (TooDeep otherwise).
nlohmann::ordered_json parse_bounded(std::string_view text);

// The whole value's JSON text as it stands in the input; consumes the value.
simdjson::error_code raw_text(od::value v, std::string_view& out);

// Reads the event into e, which is freshly constructed in its final place.
void read_event(od::value v, EventRecord& e);

// Thrown when the events cannot be read in slices; the whole text is then read again in one
// pass, so that results and error messages are exactly those of that pass.
struct ReadInOnePass {};

// Below this size the text is read in one pass: slicing would not pay for its threads.
inline constexpr std::size_t kSlicedReadMinText = std::size_t{1} << 20;

// Reads each event's text as a document of its own, in slices on several threads. The texts
// lie in the input, so the input's remaining bytes and padding serve as their padding. whole:
// each text must be one value and nothing more (texts cut by layout rather than by a parse).
// released: the whole pages of each slice's texts go back to the system once the slice is
// read (the texts then read as zeros), and *released is set; for an input nothing reads again.
void read_event_texts(const std::vector<std::string_view>& texts, std::vector<EventRecord>& events,
                      const char* input_end, bool whole = false,
                      std::atomic<bool>* released = nullptr);

// The elements of `events` (or of a bare array) into `events`; with sliced, a large input is
// read in slices on several threads (ReadInOnePass when it cannot be).
void read_events(od::array arr, std::vector<EventRecord>& events, std::string_view input,
                 bool sliced);

}  // namespace kivrel::snapshot_read
