#pragma once

#include <string>
#include <string_view>

namespace kivrel::api {

// Appends `text` as a JSON string literal (quotes included). Non-ASCII is written as itself;
// stored texts are already valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kivrel::api
