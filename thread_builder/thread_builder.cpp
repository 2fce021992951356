/*
 * Makes a node for the events that carry a non-empty id, runs the linking passes over those nodes
 * and sorts the resulting roots by latest activity. Nodes live in the arena and keep their
 * address; nodes_ lists the current ones, and the two text indexes hold slots into nodes_ rather
 * than pointers, so replacing a node in its slot redirects lookups by id at once. Node creation
 * must come first because the passes and both find methods read nodes_ and its indexes, and roots
 * are collected last because linking decides which nodes remain roots.
 */
#include "thread_builder/thread_builder.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "foundation/console.h"
#include "thread_builder/thread_forest.h"

namespace kivrel {

using thread_forest::collect;
using thread_forest::hash_or_zero;
using thread_forest::kLookahead;
using thread_forest::non_empty;
using thread_forest::parallel_for;

ThreadBuilder::ThreadBuilder(std::shared_ptr<const EventArray> events, ThreadingOptions options)
    : events_(std::move(events)), options_(options), arena_(std::make_shared<Arena>()) {
  arena_->events = events_;
}

ThreadBuilder::~ThreadBuilder() = default;

const std::vector<const ThreadNode*>& ThreadBuilder::build() {
  if (built_) return threads_;
  // Set before the work starts, so a second call returns threads_ without linking again; the
  // arena's bulk creation also needs an empty arena.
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
  if (options_.use_references) {
    const std::size_t via_references = _link_via_references();
    console::print("[ThreadBuilder] Linked " + std::to_string(via_references) +
                   " additional nodes via References headers");
  }
  const std::size_t via_index = _link_via_conversation_index();
  console::print("[ThreadBuilder] Linked " + std::to_string(via_index) +
                 " additional nodes via Conversation-Index");
  const std::size_t via_heuristic = _link_via_heuristic();
  console::print("[ThreadBuilder] Linked " + std::to_string(via_heuristic) +
                 " additional nodes via heuristics");
  if (options_.use_quoted_headers) {
    const std::size_t via_quotes = _link_via_quoted_headers();
    console::print("[ThreadBuilder] Linked " + std::to_string(via_quotes) +
                   " nodes via quoted headers instead");
  }

  // The first 16 bytes of the latest text, packed so that comparing numbers compares the text;
  // the whole text decides only between equal prefixes. Keeps the sort off the events' memory.
  struct Root {
    std::uint64_t head, tail;
    std::string_view latest;  // a view into one of the thread's events
    const ThreadNode* node;
  };
  // Packs eight bytes with the first character highest and fills past the end with zeros. "2024"
  // gives 0x3230323400000000, which is below the value of "2024-05-", just as the shorter text
  // sorts below the longer one.
  const auto pack = [](std::string_view t, std::size_t from) {
    std::uint64_t v = 0;
    for (std::size_t i = from; i < from + 8; ++i)
      v = (v << 8) | (i < t.size() ? static_cast<unsigned char>(t[i]) : 0u);
    return v;
  };
  const std::vector<std::uint32_t> root_slots =
      collect(nodes_.size(), [&](std::size_t s) { return nodes_[s]->is_root(); });
  std::vector<Root> roots(root_slots.size());
  parallel_for(roots.size(), [&](std::size_t k) {
    const ThreadNode* n = nodes_[root_slots[k]];
    const std::string_view latest = thread_forest::latest_timestamp(*n);
    roots[k] = {pack(latest, 0), pack(latest, 8), latest, n};
  });
  thread_forest::parallel_stable_sort(roots, [](const Root& a, const Root& b) {
    if (a.head != b.head) return a.head > b.head;
    if (a.tail != b.tail) return a.tail > b.tail;
    // With both halves equal, a text of at most 16 bytes (and without zero bytes) is equal to the
    // other or a prefix of it, so it cannot be the greater one and the full comparison is skipped.
    // Roots with equal texts keep their node order through the stable sort.
    return a.latest.size() > 16 && a.latest > b.latest;
  });
  threads_.resize(roots.size());
  std::vector<std::uint64_t> id_hash(roots.size());
  parallel_for(roots.size(), [&](std::size_t k) {
    threads_[k] = roots[k].node;
    id_hash[k] = TextIndex::hash(*roots[k].node->email_id);
  });
  root_by_id_ = TextIndex(roots.size());
  for (std::size_t k = 0; k < roots.size(); ++k) {
    if (k + kLookahead < roots.size()) root_by_id_.prefetch(id_hash[k + kLookahead]);
    root_by_id_.try_emplace(*roots[k].node->email_id, static_cast<std::uint32_t>(k), id_hash[k]);
  }
  console::print("[ThreadBuilder] Found " + std::to_string(threads_.size()) +
                 " conversation threads");
  return threads_;
}

void ThreadBuilder::_create_nodes() {
  const EventArray& events = *events_;
  const std::vector<std::uint32_t> with_id =
      collect(events.size(), [&](std::size_t i) { return events[i].id && !events[i].id->empty(); });
  // Hashes and nodes are made on several threads; only the two indexes fill in event order.
  std::vector<const EventRecord*> sources(with_id.size());
  std::vector<std::uint64_t> id_hash(with_id.size()), mid_hash(with_id.size());
  parallel_for(with_id.size(), [&](std::size_t k) {
    const EventRecord& e = events[with_id[k]];
    sources[k] = &e;
    id_hash[k] = TextIndex::hash(*e.id);
    mid_hash[k] = hash_or_zero(e.threading.message_id);
  });
  std::vector<ThreadNode*> made;
  arena_->emplace_all(sources, made);
  nodes_.reserve(made.size());
  node_slot_ = TextIndex(made.size());
  message_id_index_ = TextIndex(made.size());
  for (std::size_t k = 0; k < made.size(); ++k) {
    if (k + kLookahead < made.size()) {
      node_slot_.prefetch(id_hash[k + kLookahead]);
      message_id_index_.prefetch(mid_hash[k + kLookahead]);
    }
    ThreadNode* node = made[k];
    const auto [slot_of_id, inserted] = node_slot_.try_emplace(
        *node->email_id, static_cast<std::uint32_t>(nodes_.size()), id_hash[k]);
    // For a repeated id this is the slot the id got first, so nodes_ keeps one entry per id, in
    // order of first appearance.
    const std::uint32_t slot = *slot_of_id;
    if (inserted) {
      nodes_.push_back(node);
    } else {
      // A repeated id replaces the earlier node. Its Message-ID entry goes too: a reply linked
      // to a node that is no longer in the forest would vanish from every thread.
      const ThreadNode* replaced = nodes_[slot];
      if (non_empty(replaced->message_id)) {
        const std::uint32_t* m = message_id_index_.find(*replaced->message_id);
        // The entry may belong to another node by now. If slots 0 and 1 both carry Message-ID x, x
        // leads to slot 1, and replacing the node in slot 0 must leave that entry alone.
        if (m && *m == slot) message_id_index_.erase(*replaced->message_id);
      }
      nodes_[slot] = node;
    }
    // The assignment runs for new and existing entries alike, so of two nodes with the same
    // Message-ID the later event holds the entry.
    if (non_empty(node->message_id))
      *message_id_index_.try_emplace(*node->message_id, slot, mid_hash[k]).first = slot;
  }
}

// Resolves through the slot, so for a repeated id this is the node of its last event.
const ThreadNode* ThreadBuilder::find_node(std::string_view email_id) const {
  const std::uint32_t* slot = node_slot_.find(email_id);
  return slot ? nodes_[*slot] : nullptr;
}

const ThreadNode* ThreadBuilder::find_by_message_id(std::string_view message_id) const {
  const std::uint32_t* slot = message_id_index_.find(message_id);
  return slot ? nodes_[*slot] : nullptr;
}
}  // namespace kivrel
