/*
 * Splits text into fields and converts hex and timestamps, without throwing on malformed input.
 */
#include "outlook/text_util.h"

#include <cstdio>

namespace kivrel::outlook {

// Keeps empty fields, so the result has one more entry than there are separators: "a,,b" gives
// three, and empty text gives one empty field.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? s.npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

Bytes bytes_from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  // An odd last digit is dropped: "4Fa" gives the single byte 0x4F.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    int h = nibble(hex[i]), l = nibble(hex[i + 1]);
    if (h < 0 || l < 0) break;
    out.push_back(static_cast<std::uint8_t>(h * 16 + l));
  }
  return out;
}

std::string hex_upper(const std::uint8_t* data, std::size_t size) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

bool parse_local_timestamp(std::string_view text, DateTime& out) {
  std::string s(text);
  DateTime d;
  char sep = 0;
  int n = std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &d.year, &d.month, &d.day, &sep,
                      &d.hour, &d.minute, &d.second);
  // All seven fields must be read; out is left untouched on failure.
  if (n != 7 || (sep != 'T' && sep != ' ')) return false;
  // 19 is the length of "2024-05-01T10:00:00", where a fraction would begin.
  auto dot = s.find('.', 19);
  if (dot != std::string::npos) {
    // Scales to microseconds: ".5" is padded to 500000, and digits after the sixth are cut off.
    std::string frac = s.substr(dot + 1, 6);
    while (frac.size() < 6) frac += '0';
    d.microsecond = std::atoi(frac.c_str());
  }
  out = d;
  return true;
}

}  // namespace kivrel::outlook
