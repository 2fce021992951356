// The three linking passes of build(), and the subject, participant and time keys they compare.

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string>

#include "foundation/unicode_text.h"
#include "thread_builder/thread_builder.h"
#include "thread_builder/thread_forest.h"

namespace kivrel {

using thread_forest::hash_or_zero;
using thread_forest::kLookahead;
using thread_forest::kNone;
using thread_forest::non_empty;
using thread_forest::text_or_empty;

namespace {

constexpr std::size_t kConversationKeyLength = 44;  // the 22-byte header as hex
constexpr std::int64_t kHeuristicWindowUs = 168LL * 3600 * 1000000;
constexpr double kHeuristicThreshold = 0.3;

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
}  // namespace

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
}  // namespace kivrel
