#include "api/search/thread_links.h"

#include <utility>
#include <vector>

#include "thread_builder/link_evidence.h"

namespace kivrel::api {

namespace {

using Json = nlohmann::ordered_json;

Json evidence_of(const ThreadNode& node) {
  if (node.connection_method != ConnectionMethod::kHeuristic || !node.parent) return Json();
  const HeuristicEvidence ev = heuristic_evidence(*node.event, *node.parent->event);
  Json out;
  out["subject"] = ev.subject;
  out["sharedParticipants"] = ev.shared;
  out["participantCount"] = ev.participant_count;
  out["gapSeconds"] = ev.gap_seconds ? Json(*ev.gap_seconds) : Json();
  out["score"] = ev.score;
  return out;
}

void add_facts(const ThreadNode& node, Json& record) {
  record["parentId"] =
      node.parent && node.parent->email_id ? Json(std::string(*node.parent->email_id)) : Json();
  record["linkEvidence"] = evidence_of(node);
}

}  // namespace

void add_link_facts(const ThreadNode& root, Json& tree) {
  // Without recursion: a reply chain nests once per message.
  std::vector<std::pair<const ThreadNode*, Json*>> stack{{&root, &tree}};
  while (!stack.empty()) {
    auto [node, json] = stack.back();
    stack.pop_back();
    const auto kids = json->find("children");
    if (kids == json->end()) {
      add_facts(*node, *json);
      continue;
    }
    // The new keys follow the record's own. Adding a member may move the others, which copies
    // them: the subtree is set aside meanwhile, or each level would copy all those below it.
    Json children = std::move(*kids);
    add_facts(*node, *json);
    Json& placed = (*json)["children"] = std::move(children);
    for (std::size_t i = 0; i < node->children.size() && i < placed.size(); ++i)
      stack.emplace_back(node->children[i], &placed[i]);
  }
}

}  // namespace kivrel::api
