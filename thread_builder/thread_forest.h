#pragma once

// Internals shared by the builder's own files (the node set, the linking passes, the trees built
// on demand and the summaries); not for use outside thread_builder/.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "storage/event_record.h"
#include "storage/snapshot_buffers.h"
#include "thread_builder/text_index.h"
#include "thread_builder/thread_node.h"

namespace kivrel {

namespace thread_forest {

inline constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::size_t kLookahead = 16;  // keys hashed and prefetched ahead of their lookup

// Below this many items per share a loop is not worth a thread of its own. Tests lower it, so
// that small inputs take the paths large ones take.
inline std::atomic<std::size_t> items_per_share{4096};

// The number of shares for_shares() cuts `count` items into: one per worker, never more than
// the items fill.
inline std::size_t share_count(std::size_t count) {
  const std::size_t workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  return std::clamp<std::size_t>(count / std::max<std::size_t>(items_per_share, 1), 1, workers);
}

// run_parts(), with a failure of any part (an allocation that fails, say) thrown on the calling
// thread once every part has ended, as one loop would have thrown it: the loader guards the
// whole build, and a failure left on a thread of its own would end the process.
template <class Part>
void run_guarded(std::size_t parts, Part&& part) {
  std::vector<std::exception_ptr> failed(parts);
  run_parts(parts, [&](std::size_t k) {
    try {
      part(k);
    } catch (...) {
      failed[k] = std::current_exception();
    }
  });
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
}

// Calls f(share, begin, end) for `shares` contiguous ranges that cover [0, count) in order, each
// share on a thread of its own. Every share writes only what belongs to its own items, so the
// results are those of one loop from 0 to count.
template <class F>
void for_shares(std::size_t count, std::size_t shares, F&& f) {
  run_guarded(shares, [&](std::size_t k) { f(k, count * k / shares, count * (k + 1) / shares); });
}

// Calls f(i) for every i in [0, count), on several threads when there are enough items. Runs
// of items go to whichever thread is free next, so a thread the machine gives less time to does
// less of the work.
template <class F>
void parallel_for(std::size_t count, F&& f) {
  constexpr std::size_t kRun = 1024;
  const std::size_t shares = share_count(count);
  if (shares == 1) {
    for (std::size_t i = 0; i < count; ++i) f(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  run_guarded(shares, [&](std::size_t) {
    for (std::size_t from = next.fetch_add(kRun); from < count; from = next.fetch_add(kRun))
      for (std::size_t i = from, end = std::min(count, from + kRun); i < end; ++i) f(i);
  });
}

// The numbers i in [0, count) for which keep(i) holds, ascending; tested on several threads.
template <class Keep>
std::vector<std::uint32_t> collect(std::size_t count, Keep&& keep) {
  const std::size_t shares = share_count(count);
  std::vector<std::vector<std::uint32_t>> found(shares);
  for_shares(count, shares, [&](std::size_t k, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      if (keep(i)) found[k].push_back(static_cast<std::uint32_t>(i));
  });
  if (shares == 1) return std::move(found[0]);
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  std::vector<std::uint32_t> out;
  out.reserve(total);
  for (const auto& f : found) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// Sorts as std::stable_sort does: shares sorted on several threads, then merged pairwise. A
// merge puts the left share's items first among equals, so the order is the stable one.
template <class T, class Less>
void parallel_stable_sort(std::vector<T>& items, Less less) {
  const std::size_t shares = share_count(items.size());
  std::vector<std::size_t> bound(shares + 1);
  for (std::size_t k = 0; k <= shares; ++k) bound[k] = items.size() * k / shares;
  const auto at = [&](std::size_t k) {
    return items.begin() + static_cast<std::ptrdiff_t>(bound[k]);
  };
  run_guarded(shares, [&](std::size_t k) { std::stable_sort(at(k), at(k + 1), less); });
  for (std::size_t width = 1; width < shares; width *= 2) {
    std::vector<std::size_t> lefts;
    for (std::size_t k = 0; k + width < shares; k += 2 * width) lefts.push_back(k);
    run_guarded(lefts.size(), [&](std::size_t i) {
      const std::size_t k = lefts[i];
      std::inplace_merge(at(k), at(k + width), at(std::min(k + 2 * width, shares)), less);
    });
  }
}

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

  // Makes one node per event of `events`, node k of the arena for events[k], on several threads,
  // and sets out[k] to its address; call on an empty arena only.
  void emplace_all(std::span<const EventRecord* const> events, std::vector<ThreadNode*>& out) {
    const std::size_t n = events.size();
    while (blocks_.size() * kBlock < n)
      blocks_.push_back(std::allocator<ThreadNode>().allocate(kBlock));
    out.resize(n);
    // Nodes are made where they are first touched: the pages of the arena fill in parallel too.
    parallel_for(n, [&](std::size_t k) { out[k] = new (&at(k)) ThreadNode(*events[k]); });
    count_ = n;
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
