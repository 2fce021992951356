#pragma once

#include <nlohmann/json.hpp>

namespace kivrel {

// The role of an address among `messages` messages, by the first rule that holds: the sender
// of the first message is primary; so is one who sent at least a quarter of them; a tenth makes
// it mixed; never addressed, or in To at least as often as in Cc: primary; otherwise observer.
// One thread's actors, a brief's parties and the mailbox-wide statistics all use it.
const char* actor_role(bool root_sender, long long sent, long long to, long long cc,
                       long long messages);

// Actor records keyed by trimmed, lower-cased address, in the order addresses were first met,
// each with role "primary", "observer" or "mixed". `messages` is the array that
// _flatten_thread_messages returns, in that order.
nlohmann::ordered_json _classify_actors_server_side(const nlohmann::ordered_json& messages);

}  // namespace kivrel
