#pragma once

// Small helpers the mailbox layer shares: fields, hex and timestamps. Lower-casing, trimming
// and comparing text follow the program's one text module (foundation/unicode_text.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "outlook/outlook.h"

namespace kivrel::outlook {

std::vector<std::string> split(std::string_view s, char sep);
// Hex digits to bytes; stops at the first pair that is not hex.
Bytes bytes_from_hex(std::string_view hex);
std::string hex_upper(const std::uint8_t* data, std::size_t size);
// "2024-05-01T10:00:00[.123456]" (also with a space for the T).
bool parse_local_timestamp(std::string_view text, DateTime& out);

}  // namespace kivrel::outlook
