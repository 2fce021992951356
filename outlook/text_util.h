#pragma once

// Small text helpers the mailbox layer shares. Lower-casing is Unicode-aware (UTF-8 in,
// UTF-8 out), so "Éléments envoyés" and "éléments envoyés" compare equal.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "outlook/outlook.h"

namespace kivrel::outlook {

std::string to_lower(std::string_view utf8);
// Equal ignoring case (Unicode lower-casing).
bool iequals(std::string_view a, std::string_view b);
std::string trim(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
// Hex digits to bytes; stops at the first pair that is not hex.
Bytes bytes_from_hex(std::string_view hex);
std::string hex_upper(const std::uint8_t* data, std::size_t size);
// "2024-05-01T10:00:00[.123456]" (also with a space for the T).
bool parse_local_timestamp(std::string_view text, DateTime& out);

}  // namespace kivrel::outlook
