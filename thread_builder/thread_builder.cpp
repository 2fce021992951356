#include "thread_builder/thread_builder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "foundation/console.h"
#include "foundation/local_time.h"
#include "foundation/unicode_text.h"
#include "thread_builder/json_object.h"

namespace kivrel {

using nlohmann::ordered_json;

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kConversationKeyLength = 44;  // the 22-byte header as hex
constexpr std::int64_t kHeuristicWindowUs = 168LL * 3600 * 1000000;
constexpr double kHeuristicThreshold = 0.3;

bool non_empty(const std::optional<std::string_view>& t) {
  return t && !t->empty();
}

std::string_view text_or_empty(const std::optional<std::string_view>& t) {
  return t ? *t : std::string_view();
}

// Disjoint sets over node slots: two slots share a set exactly when they are in one tree.
class TreeSets {
 public:
  explicit TreeSets(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = static_cast<std::uint32_t>(i);
  }
  std::uint32_t find(std::uint32_t x) {
    while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
    return x;
  }
  void unite(std::uint32_t a, std::uint32_t b) { parent_[find(a)] = find(b); }

 private:
  std::vector<std::uint32_t> parent_;
};

// Members grouped by key, groups in order of first appearance, members in insertion order.
class Groups {
 public:
  explicit Groups(std::size_t expected) : ids_(expected) { entries_.reserve(expected); }
  // Adds `member` to the group of `key`; returns the group's number.
  std::uint32_t add(std::string_view key, std::uint32_t member) {
    return add(key, member, TextIndex::hash(key));
  }
  std::uint32_t add(std::string_view key, std::uint32_t member, std::uint64_t hash) {
    const auto [id, inserted] =
        ids_.try_emplace(key, static_cast<std::uint32_t>(sizes_.size()), hash);
    if (inserted) sizes_.push_back(0);
    ++sizes_[*id];
    entries_.emplace_back(*id, member);
    return *id;
  }
  std::size_t size_of(std::uint32_t group) const { return sizes_[group]; }
  void prefetch(std::uint64_t hash) const { ids_.prefetch(hash); }
  // Calls f(span of members) for every group with at least `min_size` members, in order.
  template <class F>
  void for_each(std::size_t min_size, F&& f) {
    std::vector<std::size_t> start(sizes_.size() + 1, 0);
    for (std::size_t g = 0; g < sizes_.size(); ++g) start[g + 1] = start[g] + sizes_[g];
    std::vector<std::uint32_t> flat(entries_.size());
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (const auto& [g, m] : entries_) flat[fill[g]++] = m;
    for (std::size_t g = 0; g < sizes_.size(); ++g) {
      if (sizes_[g] < min_size) continue;
      f(std::span<std::uint32_t>(flat.data() + start[g], sizes_[g]));
    }
  }

 private:
  TextIndex ids_;
  std::vector<std::uint32_t> sizes_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries_;
};

constexpr std::size_t kLookahead = 16;  // keys hashed and prefetched ahead of their lookup

std::uint64_t hash_or_zero(const std::optional<std::string_view>& t) {
  return non_empty(t) ? TextIndex::hash(*t) : 0;
}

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

std::size_t count_intersection(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  std::size_t n = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++n, ++i, ++j;
    }
  }
  return n;
}

// Numbers participant addresses (lower-cased, trimmed) so that sets compare as sorted numbers.
class AddressIds {
 public:
  // Appends the sorted, distinct numbers of the event's participants to `out`.
  void append_participants(const EventRecord& e, std::vector<std::uint32_t>& out) {
    const std::size_t start = out.size();
    const auto add = [&](std::string_view address) {
      buffer_.clear();
      unicode::lower_append(address, buffer_);
      const std::string_view key = unicode::trim(buffer_);
      if (key.empty()) return;
      if (const std::uint32_t* id = index_.find(key)) {
        out.push_back(*id);
        return;
      }
      const std::string& kept = texts_.emplace_back(key);
      const auto id = static_cast<std::uint32_t>(texts_.size() - 1);
      index_.try_emplace(kept, id);
      out.push_back(id);
    };
    if (e.sender.address) add(*e.sender.address);
    for (const auto* list : {&e.to, &e.cc, &e.bcc})
      for (const RecipientRecord& r : *list) add(r.address);
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
    out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(start), out.end()), out.end());
  }

 private:
  std::string buffer_;
  std::deque<std::string> texts_;  // stable storage for the index's keys
  TextIndex index_;
};

std::string_view latest_timestamp(const ThreadNode& root) {
  std::string_view latest = text_or_empty(root.timestamp);
  if (root.children.empty()) return latest;
  walk(root, [&](const ThreadNode& n) {
    if (non_empty(n.timestamp) && *n.timestamp > latest) latest = *n.timestamp;
  });
  return latest;
}

std::string format_date(const ParsedTimestamp& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

}  // namespace

// Owns the nodes of a forest or of a tree built on demand, and keeps their events alive. Nodes
// are made in blocks (they never move, and a forest has hundreds of thousands of them).
struct ThreadBuilder::Arena {
  static constexpr std::size_t kBlock = 1024;

  std::shared_ptr<const EventArray> events;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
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
struct ThreadBuilder::ReplyIndex {
  std::vector<std::uint32_t> first_reply;  // per event: its first reply, kNone when none
  std::vector<std::uint32_t> next;         // per event: the next reply to the same Message-ID
  TextIndex first_event_by_id;
};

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
    const std::string_view latest = latest_timestamp(*n);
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

std::size_t ThreadBuilder::_link_via_in_reply_to() {
  TreeSets trees(nodes_.size());
  std::vector<std::uint64_t> hashes(nodes_.size());
  for (std::size_t s = 0; s < nodes_.size(); ++s) hashes[s] = hash_or_zero(nodes_[s]->in_reply_to);
  std::size_t linked = 0;
  for (std::uint32_t s = 0; s < nodes_.size(); ++s) {
    if (s + kLookahead < nodes_.size()) message_id_index_.prefetch(hashes[s + kLookahead]);
    ThreadNode& node = *nodes_[s];
    if (!node.is_root() || !non_empty(node.in_reply_to)) continue;
    const std::uint32_t* found = message_id_index_.find(*node.in_reply_to, hashes[s]);
    if (!found || *found == s) continue;
    const std::uint32_t target = *found;
    // The target already hangs below this node: linking would close a loop and take the whole
    // tree out of the forest, so the node stays a root.
    if (trees.find(target) == trees.find(s)) continue;
    nodes_[target]->add_child(node, ConnectionMethod::kInReplyTo, 1.0);
    trees.unite(s, target);
    ++linked;
  }
  return linked;
}

std::size_t ThreadBuilder::_link_via_conversation_index() {
  Groups groups(nodes_.size());
  for (std::uint32_t s = 0; s < nodes_.size(); ++s) {
    const ThreadNode& node = *nodes_[s];
    if (!node.is_root() || !non_empty(node.conversation_index)) continue;
    groups.add(node.conversation_index->substr(0, kConversationKeyLength), s);
  }
  std::size_t linked = 0;
  groups.for_each(2, [&](std::span<std::uint32_t> members) {
    const auto length = [&](std::uint32_t s) { return nodes_[s]->conversation_index->size(); };
    std::stable_sort(members.begin(), members.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (length(a) != length(b)) return length(a) < length(b);
      return text_or_empty(nodes_[a]->timestamp) < text_or_empty(nodes_[b]->timestamp);
    });
    // Sorted by length, the nearest shorter member is the last one of the previous length run.
    std::size_t run_start = 0;
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (length(members[i]) != length(members[i - 1])) run_start = i;
      if (run_start == 0) continue;
      nodes_[members[run_start - 1]]->add_child(*nodes_[members[i]],
                                                ConnectionMethod::kConversationIndex, 0.8);
      ++linked;
    }
  });
  return linked;
}

// Only candidates less than 168 hours earlier can score above zero, so each member is compared
// with the members of its subject group inside that window (found on a time-sorted copy) instead
// of the whole group. Ties still go to the first candidate in group order.
std::size_t ThreadBuilder::_link_via_heuristic() {
  std::vector<std::uint32_t> orphans;
  for (std::uint32_t s = 0; s < nodes_.size(); ++s)
    if (nodes_[s]->is_root()) orphans.push_back(s);
  if (orphans.empty()) return 0;
  std::vector<std::string> subjects;  // the group index's keys point into these
  subjects.reserve(orphans.size());
  for (std::uint32_t s : orphans) subjects.push_back(_normalize_subject(nodes_[s]->subject));
  Groups groups(orphans.size());
  std::vector<std::uint32_t> group_of(orphans.size(), kNone);
  std::vector<std::uint64_t> hashes(orphans.size());
  for (std::uint32_t k = 0; k < orphans.size(); ++k) hashes[k] = TextIndex::hash(subjects[k]);
  for (std::uint32_t k = 0; k < orphans.size(); ++k) {
    if (k + kLookahead < orphans.size()) groups.prefetch(hashes[k + kLookahead]);
    if (!subjects[k].empty()) group_of[k] = groups.add(subjects[k], k, hashes[k]);
  }

  // Time and participants of every orphan that has someone to compare with, gathered in nodes
  // order (the order the events lie in memory) before any comparison.
  struct Facts {
    std::int64_t time = 0;
    bool dated = false;
    std::uint32_t first_address = 0, address_count = 0;
  };
  std::vector<Facts> facts(orphans.size());
  std::vector<std::uint32_t> addresses;
  AddressIds address_ids;
  for (std::uint32_t k = 0; k < orphans.size(); ++k) {
    if (group_of[k] == kNone || groups.size_of(group_of[k]) < 2) continue;
    const ThreadNode& node = *nodes_[orphans[k]];
    const auto t = _parse_timestamp(node.timestamp);
    if (!t) continue;
    Facts& f = facts[k];
    f.time = t->sort_us();
    f.dated = true;
    f.first_address = static_cast<std::uint32_t>(addresses.size());
    address_ids.append_participants(*node.event, addresses);
    f.address_count = static_cast<std::uint32_t>(addresses.size()) - f.first_address;
  }
  const auto set_of = [&](const Facts& f) {
    return std::span<const std::uint32_t>(addresses.data() + f.first_address, f.address_count);
  };

  std::size_t linked = 0;
  std::vector<std::pair<std::int64_t, std::uint32_t>> by_time;  // (time, position in group)
  groups.for_each(2, [&](std::span<std::uint32_t> members) {
    by_time.clear();
    for (std::uint32_t p = 0; p < members.size(); ++p)
      if (facts[members[p]].dated) by_time.emplace_back(facts[members[p]].time, p);
    std::sort(by_time.begin(), by_time.end());
    for (std::uint32_t p = 0; p < members.size(); ++p) {
      const Facts& me = facts[members[p]];
      if (!me.dated) continue;
      // Candidates strictly earlier and less than 168 hours before.
      const auto end = std::lower_bound(by_time.begin(), by_time.end(),
                                        std::make_pair(me.time, std::uint32_t{0}));
      auto it = std::upper_bound(by_time.begin(), end,
                                 std::make_pair(me.time - kHeuristicWindowUs, kNone));
      double best_score = 0.0;
      std::uint32_t best = kNone;
      for (; it != end; ++it) {
        const Facts& other = facts[members[it->second]];
        const std::size_t overlap = count_intersection(set_of(me), set_of(other));
        const std::size_t all = me.address_count + other.address_count - overlap;
        const double hours = static_cast<double>(me.time - other.time) / 1e6 / 3600.0;
        const double score = static_cast<double>(overlap) /
                             static_cast<double>(std::max<std::size_t>(all, 1)) *
                             std::max(0.0, 1.0 - hours / 168.0);
        if (score > best_score || (score == best_score && best != kNone && it->second < best)) {
          best_score = score;
          best = it->second;
        }
      }
      if (best == kNone || best_score <= kHeuristicThreshold) continue;
      nodes_[orphans[members[best]]]->add_child(*nodes_[orphans[members[p]]],
                                                ConnectionMethod::kHeuristic, 0.5);
      ++linked;
    }
  });
  return linked;
}

std::string ThreadBuilder::_normalize_subject(std::string_view subject) {
  static constexpr std::array<std::string_view, 7> kPrefixes = {
      "re:", "fw:", "fwd:", "sv:", "vs:", "antwoord:", "antw:"};
  if (subject.empty()) return {};
  const std::string lowered = unicode::lower(unicode::trim(subject));
  std::string_view s = unicode::trim(lowered);
  for (bool removed = true; removed;) {
    removed = false;
    for (std::string_view p : kPrefixes) {
      if (s.starts_with(p)) {
        s = unicode::trim(s.substr(p.size()));
        removed = true;
        break;
      }
    }
  }
  return std::string(s);
}

std::vector<std::string> ThreadBuilder::_get_participants(const EventRecord& event) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view address) {
    std::string key(unicode::trim(unicode::lower(address)));
    if (!key.empty()) out.push_back(std::move(key));
  };
  if (event.sender.address) add(*event.sender.address);
  for (const auto* list : {&event.to, &event.cc, &event.bcc})
    for (const RecipientRecord& r : *list) add(r.address);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<ParsedTimestamp> ThreadBuilder::_parse_timestamp(
    std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view t = *text;
  if (t.ends_with('Z')) t.remove_suffix(1);
  return parse_iso_timestamp(t);
}

std::string ThreadBuilder::_get_thread_latest_timestamp(const ThreadNode& root) {
  return std::string(latest_timestamp(root));
}

// --- Trees, summaries and the cache form -----------------------------------------------------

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

ThreadBuilder::ThreadParticipants ThreadBuilder::_summary_participants(const ThreadNode& root) {
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  ThreadParticipants out;
  // address -> entry in `names`, and the held name's length in characters
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>, TextHash, std::equal_to<>>
      name_of;
  std::string buffer, folded;
  const auto register_party = [&](const std::optional<std::string>& name,
                                  const std::optional<std::string>& address) {
    if (!address || address->empty()) return;
    buffer.clear();
    unicode::lower_append(*address, buffer);
    const std::string_view key = unicode::trim(buffer);
    // A blank address is no participant (it would show as an empty entry).
    if (key.empty()) return;
    out.addresses.emplace_back(key);
    const std::string_view trimmed = name ? unicode::trim(*name) : std::string_view();
    if (trimmed.empty()) return;
    folded.clear();
    unicode::lower_append(trimmed, folded);
    if (folded == key || folded == key.substr(0, key.find('@'))) return;
    auto at = name_of.find(key);
    if (at == name_of.end()) {
      at = name_of.emplace(std::string(key), std::pair{out.names.size(), std::size_t{0}}).first;
      out.names.emplace_back(key, std::string());
    }
    auto& [entry, held_length] = at->second;
    // A text of n bytes has at most n characters: only a longer one can hold more.
    if (trimmed.size() <= held_length) return;
    const std::size_t length = unicode::length(trimmed);
    if (length > held_length) out.names[entry].second = trimmed, held_length = length;
  };
  walk(root, [&](const ThreadNode& n) {
    const EventRecord& e = *n.event;
    register_party(e.sender.name, e.sender.address);
    for (const auto* list : {&e.to, &e.cc, &e.bcc})
      for (const RecipientRecord& r : *list) register_party(r.name, r.address);
  });
  std::sort(out.addresses.begin(), out.addresses.end());
  out.addresses.erase(std::unique(out.addresses.begin(), out.addresses.end()), out.addresses.end());
  return out;
}

ordered_json ThreadBuilder::get_thread_summary(const ThreadNode& root) {
  std::size_t count = 0;
  auto [participants, names] = _summary_participants(root);
  bool has_attachments = false;
  std::unordered_map<std::string, std::size_t> file_of;     // name -> entry in `files`
  std::vector<std::pair<std::string, ordered_json>> files;  // name, carrying message
  walk(root, [&](const ThreadNode& n) {
    ++count;
    const EventRecord& e = *n.event;
    if (!e.attachments.empty()) has_attachments = true;
    for (const AttachmentRecord& a : e.attachments) {
      if (a.filename.empty()) continue;
      const auto [at, inserted] = file_of.try_emplace(a.filename, files.size());
      if (inserted) files.emplace_back(a.filename, nullptr);
      files[at->second].second = n.email_id ? ordered_json(std::string(*n.email_id)) : nullptr;
    }
  });

  ordered_json participant_list = ordered_json::array();
  for (std::string& a : participants) participant_list.push_back(std::move(a));
  JsonObject participant_map(names.size());
  for (auto& [address, name] : names) participant_map.add(std::move(address), std::move(name));
  ordered_json attachment_names = ordered_json::array();
  JsonObject attachment_email_map(files.size());
  for (auto& [name, email] : files) {
    attachment_names.push_back(name);
    attachment_email_map.add(std::move(name), std::move(email));
  }

  return JsonObject(11)
      .add("threadId", root.email_id ? ordered_json(std::string(*root.email_id)) : nullptr)
      .add("subject", std::string(root.subject))
      .add("messageCount", count)
      .add("participants", std::move(participant_list))
      .add("participantMap", participant_map.done())
      .add("hasAttachments", has_attachments)
      .add("attachmentNames", std::move(attachment_names))
      .add("attachmentEmailMap", attachment_email_map.done())
      .add("firstTimestamp", root.timestamp ? ordered_json(std::string(*root.timestamp)) : nullptr)
      .add("lastTimestamp", _get_thread_latest_timestamp(root))
      .add("messageDates", _collect_message_dates(root))
      .done();
}

const std::vector<std::string>& ThreadBuilder::_collect_message_dates(const ThreadNode& root) {
  std::call_once(root.dates_once_, [&root] {
    if (!root._message_dates_cache) root._message_dates_cache = dates_of(root);
  });
  return *root._message_dates_cache;
}

std::vector<std::string> ThreadBuilder::dates_of(const ThreadNode& root) {
  std::vector<std::string> dates;
  walk(root, [&](const ThreadNode& n) {
    if (!non_empty(n.timestamp)) return;
    std::string_view t = *n.timestamp;
    while (t.ends_with('Z')) t.remove_suffix(1);
    if (const auto parsed = parse_iso_timestamp(t)) dates.push_back(format_date(*parsed));
  });
  std::sort(dates.begin(), dates.end());
  return dates;
}

ordered_json ThreadBuilder::serialize_threads_for_cache(std::span<const ThreadNode* const> roots) {
  ordered_json threads = ordered_json::array();
  for (const ThreadNode* root : roots)
    threads.push_back({{"summary", get_thread_summary(*root)}, {"tree", root->to_dict(true)}});
  return ordered_json{{"cache_version", "1.0"},
                      {"created_at", now_local_timestamp()},
                      {"thread_count", roots.size()},
                      {"threads", std::move(threads)}};
}

}  // namespace kivrel
