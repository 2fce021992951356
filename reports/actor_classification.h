#pragma once

#include <nlohmann/json.hpp>

namespace kivrel {

// Actor records keyed by trimmed, lower-cased address, in the order addresses were first met,
// each with role "primary", "observer" or "mixed". `messages` is the array that
// _flatten_thread_messages returns, in that order.
nlohmann::ordered_json _classify_actors_server_side(const nlohmann::ordered_json& messages);

}  // namespace kivrel
