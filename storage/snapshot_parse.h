#pragma once

#include <string_view>

#include "storage/snapshot_document.h"

// Parser entry points for buffers the snapshot reader owns.
namespace kivrel {

// Bytes that must be readable (any value) after the text handed to the *_padded functions.
inline constexpr std::size_t kParsePadding = 64;

// As parse_snapshot(), without copying: text.data() + text.size() is followed by
// kParsePadding readable bytes.
SnapshotParseResult parse_snapshot_padded(std::string_view text);

// Whether the bytes are one valid JSON text (UTF-8 included).
bool is_json_text(std::string_view text, bool padded);

}  // namespace kivrel
