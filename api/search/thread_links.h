#pragma once

#include <nlohmann/json.hpp>

#include "thread_builder/thread_node.h"

namespace kivrel::api {

// Adds to each node record of `tree` (built from `root`) the message it was linked to
// (`parentId`, null for a message without a parent) and, for a heuristic link, what decided it
// (`linkEvidence`: the normalised subject, the shared participants, how many took part in all,
// the time gap in seconds and the score; null for other links). Asked for by the thread view,
// so other answers keep their keys.
void add_link_facts(const ThreadNode& root, nlohmann::ordered_json& tree);

}  // namespace kivrel::api
