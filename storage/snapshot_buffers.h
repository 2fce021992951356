#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "storage/snapshot_document.h"

// Entry points for the large buffers the snapshot file code owns.
namespace kivrel {

// Runs part(k) for every k in [0, parts): part(0) on the calling thread, each other on a thread
// of its own, or on the calling thread when no thread can be started. Returns once all have run.
template <typename Part>
void run_parts(std::size_t parts, Part&& part) {
  std::vector<std::thread> threads;
  if (parts > 1) threads.reserve(parts - 1);
  for (std::size_t k = 1; k < parts; ++k) {
    try {
      threads.emplace_back(part, k);
    } catch (const std::system_error&) {
      part(k);  // no thread to spare
    }
  }
  part(0);
  for (auto& t : threads) t.join();
}

// Bytes that must be readable (any value) after the text handed to the *_padded functions.
inline constexpr std::size_t kParsePadding = 64;

// As parse_snapshot(), without copying: text.data() + text.size() is followed by
// kParsePadding readable bytes.
SnapshotParseResult parse_snapshot_padded(std::string_view text);
// The same for a text that nothing reads afterwards, in memory of the caller's own: the pages
// of the events already read go back to the system during the reading, so that the text and
// all of its events are not resident at once. When that reading fails part way, `spent` is set
// and nothing is returned: the text is partly gone, and must be read anew and parsed by
// parse_snapshot_padded().
SnapshotParseResult parse_snapshot_consuming(std::string_view text, bool& spent);

// False when the first non-blank byte cannot begin a JSON text: the quick refusal of encrypted
// blobs (whose first byte is random) before a parse of the whole buffer.
bool looks_like_json(std::string_view text);

// Appends the serialised document to out, reserving room for it plus spare bytes up front so
// that the text is written once, without regrowth.
void append_serialized_snapshot(std::string& out, const SnapshotDocument& document,
                                std::size_t spare);

// The length of `events` of an object (0 when absent) or of a bare array; nullopt with error
// when the text is neither.
std::optional<std::size_t> count_snapshot_text(std::string_view padded_text, std::string& error);

// Appends the events' list items after a list's '[' at the given depth: each on its own
// indented line, separated by ','; after_items when items precede them already (a ',' first).
// Large lists are written in slices on several threads; the bytes are those of one pass.
void append_event_lines(std::string& out, std::span<const EventRecord> events, int depth,
                        bool after_items = false);

// Reads one event's JSON text (a whole value, with kParsePadding readable bytes after
// input_end) as parse_snapshot() reads an element of `events`. False when the text is not one
// valid JSON value or nests too deeply.
bool read_event_text(std::string_view text, const char* input_end, EventRecord& event);

}  // namespace kivrel
