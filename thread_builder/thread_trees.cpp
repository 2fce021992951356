// Trees built on demand: the In-Reply-To replies below any message, found through an index of
// the events made on the first request.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "thread_builder/thread_builder.h"
#include "thread_builder/thread_forest.h"

namespace kivrel {

using thread_forest::kNone;

namespace {

// A set of event positions, sized to what it holds (a tree built on demand is usually small).
class PositionSet {
 public:
  PositionSet() : slots_(16, kNone) {}
  // True when `p` was not in the set yet.
  bool insert(std::uint32_t p) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::uint32_t& s = slot(p);
    if (s == p) return false;
    s = p;
    ++size_;
    return true;
  }
  bool contains(std::uint32_t p) { return slot(p) == p; }

 private:
  std::uint32_t& slot(std::uint32_t p) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = (p * 0x9E3779B1u) & mask;
    while (slots_[i] != kNone && slots_[i] != p) i = (i + 1) & mask;
    return slots_[i];
  }
  void grow() {
    std::vector<std::uint32_t> old(slots_.size() * 2, kNone);
    old.swap(slots_);
    size_ = 0;
    for (std::uint32_t p : old)
      if (p != kNone) insert(p);
  }

  std::vector<std::uint32_t> slots_;
  std::size_t size_ = 0;
};
}  // namespace

const ThreadBuilder::ReplyIndex& ThreadBuilder::reply_index() const {
  std::call_once(reply_index_once_, [this] {
    auto index = std::make_unique<ReplyIndex>();
    const EventArray& events = *events_;
    index->next.assign(events.size(), kNone);
    index->first_event_by_id = TextIndex(events.size());
    TextIndex first_reply(events.size());
    TextIndex last_reply(events.size());
    for (std::uint32_t i = 0; i < events.size(); ++i) {
      const EventRecord& e = events[i];
      if (e.id) index->first_event_by_id.try_emplace(*e.id, i);
      const auto& irt = e.threading.in_reply_to;
      if (!irt || irt->empty()) continue;
      const auto [last, inserted] = last_reply.try_emplace(*irt, i);
      if (inserted) {
        first_reply.try_emplace(*irt, i);
      } else {
        index->next[*last] = i;
        *last = i;
      }
    }
    // Resolved per event once, so that building a tree needs no text lookups.
    index->first_reply.assign(events.size(), kNone);
    for (std::uint32_t i = 0; i < events.size(); ++i) {
      const auto& mid = events[i].threading.message_id;
      if (!mid || mid->empty()) continue;
      if (const std::uint32_t* r = first_reply.find(*mid)) index->first_reply[i] = *r;
    }
    reply_index_ = std::move(index);
  });
  return *reply_index_;
}

std::shared_ptr<const ThreadNode> ThreadBuilder::get_thread_by_id(
    std::string_view thread_id) const {
  if (const std::uint32_t* at = root_by_id_.find(thread_id))
    return std::shared_ptr<const ThreadNode>(arena_, threads_[*at]);
  return build_thread_on_demand(thread_id);
}

std::shared_ptr<const ThreadNode> ThreadBuilder::build_thread_on_demand(
    std::string_view thread_id) const {
  const ReplyIndex& index = reply_index();
  const std::uint32_t* found = index.first_event_by_id.find(thread_id);
  if (!found) return nullptr;
  const EventArray& events = *events_;

  auto tree = std::make_shared<Arena>();
  tree->events = events_;
  ThreadNode& root = tree->emplace(events[*found]);
  // Each event joins the tree once, where the depth-first walk first meets it: that is what ends
  // header loops (and keeps a message from showing twice under copies of one Message-ID).
  PositionSet placed;
  placed.insert(*found);
  struct Frame {
    ThreadNode* node;
    std::uint32_t cursor;  // next reply candidate, kNone when done
  };
  const auto first_candidate = [&](const ThreadNode& n) {
    return index.first_reply[static_cast<std::size_t>(n.event - events.data())];
  };
  std::vector<Frame> stack{{&root, first_candidate(root)}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    std::uint32_t e = top.cursor;
    // The parent's own event never counts as its reply (ids compared as stored, absent included).
    while (e != kNone && (placed.contains(e) || events[e].id == top.node->event->id))
      e = index.next[e];
    if (e == kNone) {
      stack.pop_back();
      continue;
    }
    top.cursor = index.next[e];
    placed.insert(e);
    ThreadNode& child = tree->emplace(events[e]);
    top.node->add_child(child, ConnectionMethod::kInReplyTo, 1.0);
    stack.push_back({&child, first_candidate(child)});
  }
  return std::shared_ptr<const ThreadNode>(std::move(tree), &root);
}
}  // namespace kivrel
