#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "foundation/json_input.h"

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

// The inverse check of append_string() for valid UTF-8: p points just after an opening quote;
// returns true, with p just after the closing quote, when the literal is exactly what
// append_string() writes for its content (kUtf8), and escaped tells whether it holds escapes.
// False at any other form (an escape append_string() would not write, a raw control
// character, the end of the text). The text's UTF-8 must have been validated beforehand.
bool skip_written_string(const char*& p, const char* end, bool& escaped);

// s with every invalid sequence replaced as append_string() does.
std::string clean_utf8(std::string_view s);

// A newline followed by two spaces per level.
void append_newline_indent(std::string& out, int depth);

// Appends any JSON value in the same form, its nested lines indented for the given depth.
void append_value(std::string& out, const nlohmann::ordered_json& value, int depth,
                  Charset charset = Charset::kUtf8);

// The deepest nesting of arrays and objects accepted in stored JSON (events nest four levels),
// and the scan that finds deeper text, which is refused as malformed.
using json_input::kMaxNesting;
using json_input::nests_deeper_than;

// Appends text produced at depth 0 so that it sits at the given depth (JSON text holds no raw
// line breaks inside strings, so every line break is a line of structure).
void append_reindented(std::string& out, std::string_view text, int depth);

}  // namespace kivrel::json_text
