#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// The hand-written JSON writer behind the snapshot and progress files: two-space indentation,
// ", " free item separators (one item per line), ": " after keys, the short escapes \" \\ \n \r
// \t \b \f, other control characters as \u00XX (lowercase hex).
namespace kivrel::json_text {

enum class Charset {
  kUtf8,   // non-ASCII written as itself
  kAscii,  // every character outside space..tilde as \uXXXX (surrogate pairs above U+FFFF)
};

// Appends s as a JSON string literal. Invalid UTF-8 is cleaned on the way: each invalid
// sequence, and each encoded lone surrogate (ED A0..BF xx), becomes one "?".
void append_string(std::string& out, std::string_view s, Charset charset = Charset::kUtf8);

// s with every invalid sequence replaced as append_string() does.
std::string clean_utf8(std::string_view s);

// A newline followed by two spaces per level.
void append_newline_indent(std::string& out, int depth);

// Appends any JSON value in the same form, its nested lines indented for the given depth.
void append_value(std::string& out, const nlohmann::ordered_json& value, int depth,
                  Charset charset = Charset::kUtf8);

// Appends text produced at depth 0 so that it sits at the given depth (JSON text holds no raw
// line breaks inside strings, so every line break is a line of structure).
void append_reindented(std::string& out, std::string_view text, int depth);

}  // namespace kivrel::json_text
