#pragma once

// Internals shared by the builder's own files (the node set, the linking passes, the trees built
// on demand and the summaries); not for use outside thread_builder/.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/event_record.h"
#include "thread_builder/text_index.h"
#include "thread_builder/thread_node.h"

namespace kivrel {

namespace thread_forest {

inline constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::size_t kLookahead = 16;  // keys hashed and prefetched ahead of their lookup

inline bool non_empty(const std::optional<std::string_view>& t) {
  return t && !t->empty();
}

inline std::string_view text_or_empty(const std::optional<std::string_view>& t) {
  return t ? *t : std::string_view();
}

inline std::uint64_t hash_or_zero(const std::optional<std::string_view>& t) {
  return non_empty(t) ? TextIndex::hash(*t) : 0;
}

// Calls f(node) for the root and every descendant, depth-first, children in link order.
template <class F>
void walk(const ThreadNode& root, F&& f) {
  std::vector<const ThreadNode*> stack{&root};
  while (!stack.empty()) {
    const ThreadNode* n = stack.back();
    stack.pop_back();
    f(*n);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(*it);
  }
}

// The greatest non-empty timestamp text of the thread, starting from the root's own (which may
// be empty): a view into one of the thread's events.
inline std::string_view latest_timestamp(const ThreadNode& root) {
  std::string_view latest = text_or_empty(root.timestamp);
  if (root.children.empty()) return latest;
  walk(root, [&](const ThreadNode& n) {
    if (non_empty(n.timestamp) && *n.timestamp > latest) latest = *n.timestamp;
  });
  return latest;
}

// Owns the nodes of a forest or of a tree built on demand, and keeps their events alive. Nodes
// are made in blocks (they never move, and a forest has hundreds of thousands of them).
struct NodeArena {
  static constexpr std::size_t kBlock = 1024;

  std::shared_ptr<const std::vector<EventRecord>> events;

  NodeArena() = default;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;
  ~NodeArena() {
    for (std::size_t i = count_; i-- > 0;) at(i).~ThreadNode();
    for (ThreadNode* b : blocks_) std::allocator<ThreadNode>().deallocate(b, kBlock);
  }

  ThreadNode& emplace(const EventRecord& e) {
    if (count_ == blocks_.size() * kBlock)
      blocks_.push_back(std::allocator<ThreadNode>().allocate(kBlock));
    ThreadNode* n = new (blocks_.back() + count_ % kBlock) ThreadNode(e);
    ++count_;
    return *n;
  }

 private:
  ThreadNode& at(std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }

  std::vector<ThreadNode*> blocks_;
  std::size_t count_ = 0;
};

// Replies by In-Reply-To text, each list in event order, as a chain through `next`.
struct ReplyIndex {
  std::vector<std::uint32_t> first_reply;  // per event: its first reply, kNone when none
  std::vector<std::uint32_t> next;         // per event: the next reply to the same Message-ID
  TextIndex first_event_by_id;
};

}  // namespace thread_forest

}  // namespace kivrel
