#include "thread_builder/thread_builder.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "foundation/console.h"
#include "thread_builder/thread_forest.h"

namespace kivrel {

using thread_forest::hash_or_zero;
using thread_forest::kLookahead;
using thread_forest::non_empty;

ThreadBuilder::ThreadBuilder(std::shared_ptr<const EventArray> events)
    : events_(std::move(events)), arena_(std::make_shared<Arena>()) {
  arena_->events = events_;
}

ThreadBuilder::~ThreadBuilder() = default;

const std::vector<const ThreadNode*>& ThreadBuilder::build() {
  if (built_) return threads_;
  built_ = true;
  console::print("[ThreadBuilder] Building threads from " + std::to_string(events_->size()) +
                 " events");
  _create_nodes();
  console::print("[ThreadBuilder] Created " + std::to_string(nodes_.size()) + " nodes");
  console::print("[ThreadBuilder] Indexed " + std::to_string(message_id_index_.size()) +
                 " Message-IDs");
  const std::size_t via_headers = _link_via_in_reply_to();
  console::print("[ThreadBuilder] Linked " + std::to_string(via_headers) +
                 " nodes via In-Reply-To headers");
  const std::size_t via_index = _link_via_conversation_index();
  console::print("[ThreadBuilder] Linked " + std::to_string(via_index) +
                 " additional nodes via Conversation-Index");
  const std::size_t via_heuristic = _link_via_heuristic();
  console::print("[ThreadBuilder] Linked " + std::to_string(via_heuristic) +
                 " additional nodes via heuristics");

  // The first 16 bytes of the latest text, packed so that comparing numbers compares the text;
  // the whole text decides only between equal prefixes. Keeps the sort off the events' memory.
  struct Root {
    std::uint64_t head, tail;
    std::string_view latest;  // a view into one of the thread's events
    const ThreadNode* node;
  };
  const auto pack = [](std::string_view t, std::size_t from) {
    std::uint64_t v = 0;
    for (std::size_t i = from; i < from + 8; ++i)
      v = (v << 8) | (i < t.size() ? static_cast<unsigned char>(t[i]) : 0u);
    return v;
  };
  std::vector<Root> roots;
  for (const ThreadNode* n : nodes_) {
    if (!n->is_root()) continue;
    const std::string_view latest = thread_forest::latest_timestamp(*n);
    roots.push_back({pack(latest, 0), pack(latest, 8), latest, n});
  }
  std::stable_sort(roots.begin(), roots.end(), [](const Root& a, const Root& b) {
    if (a.head != b.head) return a.head > b.head;
    if (a.tail != b.tail) return a.tail > b.tail;
    return a.latest.size() > 16 && a.latest > b.latest;
  });
  threads_.clear();
  threads_.reserve(roots.size());
  root_by_id_ = TextIndex(roots.size());
  for (const Root& r : roots) {
    root_by_id_.try_emplace(*r.node->email_id, static_cast<std::uint32_t>(threads_.size()));
    threads_.push_back(r.node);
  }
  console::print("[ThreadBuilder] Found " + std::to_string(threads_.size()) +
                 " conversation threads");
  return threads_;
}

void ThreadBuilder::_create_nodes() {
  const EventArray& events = *events_;
  nodes_.reserve(events.size());
  node_slot_ = TextIndex(events.size());
  message_id_index_ = TextIndex(events.size());
  std::vector<std::uint64_t> id_hash(events.size()), mid_hash(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    id_hash[i] = events[i].id ? TextIndex::hash(*events[i].id) : 0;
    mid_hash[i] = hash_or_zero(events[i].threading.message_id);
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i + kLookahead < events.size()) {
      node_slot_.prefetch(id_hash[i + kLookahead]);
      message_id_index_.prefetch(mid_hash[i + kLookahead]);
    }
    const EventRecord& e = events[i];
    if (!e.id || e.id->empty()) continue;
    ThreadNode* node = &arena_->emplace(e);
    const auto [slot_of_id, inserted] =
        node_slot_.try_emplace(*e.id, static_cast<std::uint32_t>(nodes_.size()), id_hash[i]);
    const std::uint32_t slot = *slot_of_id;
    if (inserted) {
      nodes_.push_back(node);
    } else {
      // A repeated id replaces the earlier node. Its Message-ID entry goes too: a reply linked
      // to a node that is no longer in the forest would vanish from every thread.
      const ThreadNode* replaced = nodes_[slot];
      if (non_empty(replaced->message_id)) {
        const std::uint32_t* m = message_id_index_.find(*replaced->message_id);
        if (m && *m == slot) message_id_index_.erase(*replaced->message_id);
      }
      nodes_[slot] = node;
    }
    if (non_empty(node->message_id))
      *message_id_index_.try_emplace(*node->message_id, slot, mid_hash[i]).first = slot;
  }
}

const ThreadNode* ThreadBuilder::find_node(std::string_view email_id) const {
  const std::uint32_t* slot = node_slot_.find(email_id);
  return slot ? nodes_[*slot] : nullptr;
}

const ThreadNode* ThreadBuilder::find_by_message_id(std::string_view message_id) const {
  const std::uint32_t* slot = message_id_index_.find(message_id);
  return slot ? nodes_[*slot] : nullptr;
}
}  // namespace kivrel
