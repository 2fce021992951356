#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kivrel {

// A JSON value as console and log texts show it: strings bare, flags "True"/"False",
// null "None", numbers and containers in their JSON form.
std::string display_text(const nlohmann::ordered_json& value);

// 1234567 -> "1,234,567".
std::string with_thousands(long long value);

}  // namespace kivrel
