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

using thread_forest::collect;
using thread_forest::for_shares;
using thread_forest::hash_or_zero;
using thread_forest::kLookahead;
using thread_forest::kNone;
using thread_forest::non_empty;
using thread_forest::parallel_for;
using thread_forest::share_count;
using thread_forest::text_or_empty;

namespace {

constexpr std::size_t kConversationKeyLength = 44;  // the 22-byte header as hex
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
  // Calls f(share, span of members) for every group with at least `min_size` members, on
  // several threads: the groups of one share in order, each share's on a thread of its own,
  // shares cut so that they hold about as many members each. Returns the sum of f's results.
  template <class F>
  std::size_t for_each_parallel(std::size_t min_size, std::size_t shares, F&& f) {
    std::vector<std::size_t> start(sizes_.size() + 1, 0);
    for (std::size_t g = 0; g < sizes_.size(); ++g) start[g + 1] = start[g] + sizes_[g];
    std::vector<std::uint32_t> flat(entries_.size());
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (const auto& [g, m] : entries_) flat[fill[g]++] = m;
    std::vector<std::size_t> sums(shares, 0);
    // Share k takes the groups that start in its k-th part of the members.
    thread_forest::for_shares(
        flat.size(), shares, [&](std::size_t k, std::size_t lo, std::size_t hi) {
          auto g = static_cast<std::size_t>(std::lower_bound(start.begin(), start.end() - 1, lo) -
                                            start.begin());
          for (; g < sizes_.size() && start[g] < hi; ++g) {
            if (sizes_[g] < min_size) continue;
            sums[k] += f(k, std::span<std::uint32_t>(flat.data() + start[g], sizes_[g]));
          }
        });
    std::size_t sum = 0;
    for (std::size_t v : sums) sum += v;
    return sum;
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
  // The number of a key, given the next free one when it is new.
  std::uint32_t id(std::string_view key) {
    if (const std::uint32_t* id = index_.find(key)) return *id;
    const std::string& kept = texts_.emplace_back(key);
    const auto id = static_cast<std::uint32_t>(texts_.size() - 1);
    index_.try_emplace(kept, id);
    return id;
  }
  std::size_t size() const { return texts_.size(); }
  std::string_view text(std::uint32_t id) const { return texts_[id]; }

  // Appends the sorted, distinct numbers of the event's participants to `out`.
  void append_participants(const EventRecord& e, std::vector<std::uint32_t>& out) {
    const std::size_t start = out.size();
    const auto add = [&](std::string_view address) {
      buffer_.clear();
      unicode::lower_append(address, buffer_);
      const std::string_view key = unicode::trim(buffer_);
      if (!key.empty()) out.push_back(id(key));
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
  const std::size_t n = nodes_.size();
  // Only the node in turn gains a parent, so every node is still a root when its turn comes:
  // the targets are looked up ahead, on several threads, and only the linking (whose loop check
  // depends on the links made before) runs in nodes order.
  std::vector<std::uint64_t> hashes(n);
  parallel_for(n, [&](std::size_t s) { hashes[s] = hash_or_zero(nodes_[s]->in_reply_to); });
  std::vector<std::uint32_t> target(n, kNone);
  for_shares(n, share_count(n), [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t s = begin; s < end; ++s) {
      if (s + kLookahead < end) message_id_index_.prefetch(hashes[s + kLookahead]);
      const ThreadNode& node = *nodes_[s];
      if (!non_empty(node.in_reply_to)) continue;
      const std::uint32_t* found = message_id_index_.find(*node.in_reply_to, hashes[s]);
      if (found && *found != s) target[s] = *found;
    }
  });
  TreeSets trees(n);
  std::size_t linked = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t t = target[s];
    if (t == kNone) continue;
    // The target already hangs below this node: linking would close a loop and take the whole
    // tree out of the forest, so the node stays a root.
    if (trees.find(t) == trees.find(s)) {
      target[s] = kNone;
      continue;
    }
    trees.unite(s, t);
    ++linked;
  }
  // The links themselves, parent by parent on several threads: each parent's children in nodes
  // order, as linking them one by one in that order would give.
  std::vector<std::uint32_t> first(n + 1, 0);
  for (std::uint32_t s = 0; s < n; ++s)
    if (target[s] != kNone) ++first[target[s] + 1];
  for (std::size_t t = 0; t < n; ++t) first[t + 1] += first[t];
  std::vector<std::uint32_t> children(linked);
  {
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (std::uint32_t s = 0; s < n; ++s)
      if (target[s] != kNone) children[fill[target[s]]++] = s;
  }
  parallel_for(n, [&](std::size_t t) {
    if (first[t] == first[t + 1]) return;
    ThreadNode& parent = *nodes_[t];
    parent.children.reserve(parent.children.size() + (first[t + 1] - first[t]));
    for (std::uint32_t k = first[t]; k < first[t + 1]; ++k)
      parent.add_child(*nodes_[children[k]], ConnectionMethod::kInReplyTo, 1.0);
  });
  return linked;
}

// Groups are disjoint and every link joins two members of one group, so the groups are linked
// on several threads: each node's children still arrive in the order one loop would give.
std::size_t ThreadBuilder::_link_via_conversation_index() {
  const std::vector<std::uint32_t> members = collect(nodes_.size(), [&](std::size_t s) {
    return nodes_[s]->is_root() && non_empty(nodes_[s]->conversation_index);
  });
  const auto key_of = [&](std::uint32_t s) {
    return nodes_[s]->conversation_index->substr(0, kConversationKeyLength);
  };
  std::vector<std::uint64_t> hashes(members.size());
  parallel_for(members.size(),
               [&](std::size_t k) { hashes[k] = TextIndex::hash(key_of(members[k])); });
  Groups groups(members.size());
  for (std::size_t k = 0; k < members.size(); ++k) {
    if (k + kLookahead < members.size()) groups.prefetch(hashes[k + kLookahead]);
    groups.add(key_of(members[k]), members[k], hashes[k]);
  }
  return groups.for_each_parallel(
      2, share_count(members.size()), [&](std::size_t, std::span<std::uint32_t> group) {
        const auto length = [&](std::uint32_t s) { return nodes_[s]->conversation_index->size(); };
        std::stable_sort(group.begin(), group.end(), [&](std::uint32_t a, std::uint32_t b) {
          if (length(a) != length(b)) return length(a) < length(b);
          return text_or_empty(nodes_[a]->timestamp) < text_or_empty(nodes_[b]->timestamp);
        });
        // Sorted by length, the nearest shorter member is the last one of the previous length run.
        std::size_t linked = 0, run_start = 0;
        for (std::size_t i = 1; i < group.size(); ++i) {
          if (length(group[i]) != length(group[i - 1])) run_start = i;
          if (run_start == 0) continue;
          nodes_[group[run_start - 1]]->add_child(*nodes_[group[i]],
                                                  ConnectionMethod::kConversationIndex, 0.8);
          ++linked;
        }
        return linked;
      });
}

// Each member is compared with the members of its subject group that are strictly earlier, on a
// time-sorted copy of the group, nearest first. A score never exceeds its time decay, which only
// falls further back, so the scan stops where the decay drops below the best score so far or to
// the threshold: no earlier candidate could win or tie there. Ties still go to the first
// candidate in group order. The parents depend only on the facts gathered before any link, and
// groups are disjoint, so the groups are linked on several threads.
std::size_t ThreadBuilder::_link_via_heuristic() {
  const std::vector<std::uint32_t> orphans =
      collect(nodes_.size(), [&](std::size_t s) { return nodes_[s]->is_root(); });
  if (orphans.empty()) return 0;
  std::vector<std::string> subjects(orphans.size());  // the group index's keys point into these
  std::vector<std::uint64_t> hashes(orphans.size());
  parallel_for(orphans.size(), [&](std::size_t k) {
    subjects[k] = _normalize_subject(nodes_[orphans[k]]->subject);
    hashes[k] = TextIndex::hash(subjects[k]);
  });
  Groups groups(orphans.size());
  std::vector<std::uint32_t> group_of(orphans.size(), kNone);
  for (std::uint32_t k = 0; k < orphans.size(); ++k) {
    if (k + kLookahead < orphans.size()) groups.prefetch(hashes[k + kLookahead]);
    if (!subjects[k].empty()) group_of[k] = groups.add(subjects[k], k, hashes[k]);
  }

  // Time and participants of every orphan that has someone to compare with, gathered before any
  // comparison. Each share numbers addresses on its own; the numbers are then made common, which
  // changes no overlap count.
  struct Facts {
    std::int64_t time = 0;
    bool dated = false;
    std::uint32_t first_address = 0, address_count = 0;
  };
  std::vector<Facts> facts(orphans.size());
  struct ShareAddresses {
    AddressIds ids;
    std::vector<std::uint32_t> sets;
  };
  const std::size_t shares = share_count(orphans.size());
  std::vector<ShareAddresses> local(shares);
  for_shares(orphans.size(), shares, [&](std::size_t part, std::size_t begin, std::size_t end) {
    ShareAddresses& mine = local[part];
    for (std::size_t k = begin; k < end; ++k) {
      if (group_of[k] == kNone || groups.size_of(group_of[k]) < 2) continue;
      const ThreadNode& node = *nodes_[orphans[k]];
      const auto t = _parse_timestamp(node.timestamp);
      if (!t) continue;
      Facts& f = facts[k];
      f.time = t->sort_us();
      f.dated = true;
      f.first_address = static_cast<std::uint32_t>(mine.sets.size());
      mine.ids.append_participants(*node.event, mine.sets);
      f.address_count = static_cast<std::uint32_t>(mine.sets.size()) - f.first_address;
    }
  });
  AddressIds common;
  std::vector<std::vector<std::uint32_t>> renumber(shares);
  std::vector<std::size_t> base(shares + 1, 0);
  for (std::size_t part = 0; part < shares; ++part) {
    const AddressIds& ids = local[part].ids;
    renumber[part].resize(ids.size());
    for (std::uint32_t i = 0; i < ids.size(); ++i) renumber[part][i] = common.id(ids.text(i));
    base[part + 1] = base[part] + local[part].sets.size();
  }
  std::vector<std::uint32_t> addresses(base[shares]);
  for_shares(orphans.size(), shares, [&](std::size_t part, std::size_t begin, std::size_t end) {
    const std::vector<std::uint32_t>& sets = local[part].sets;
    for (std::size_t i = 0; i < sets.size(); ++i)
      addresses[base[part] + i] = renumber[part][sets[i]];
    for (std::size_t k = begin; k < end; ++k) {
      Facts& f = facts[k];
      if (!f.dated) continue;
      f.first_address += static_cast<std::uint32_t>(base[part]);
      const auto first = addresses.begin() + f.first_address;
      std::sort(first, first + f.address_count);
    }
  });
  const auto set_of = [&](const Facts& f) {
    return std::span<const std::uint32_t>(addresses.data() + f.first_address, f.address_count);
  };

  // (time, position in group) of the group's dated members, one buffer per share.
  std::vector<std::vector<std::pair<std::int64_t, std::uint32_t>>> by_time(shares);
  return groups.for_each_parallel(
      2, shares, [&](std::size_t part, std::span<std::uint32_t> members) {
        auto& sorted = by_time[part];
        sorted.clear();
        for (std::uint32_t p = 0; p < members.size(); ++p)
          if (facts[members[p]].dated) sorted.emplace_back(facts[members[p]].time, p);
        std::sort(sorted.begin(), sorted.end());
        std::size_t linked = 0;
        for (std::uint32_t p = 0; p < members.size(); ++p) {
          const Facts& me = facts[members[p]];
          if (!me.dated) continue;
          const auto earlier = std::lower_bound(sorted.begin(), sorted.end(),
                                                std::make_pair(me.time, std::uint32_t{0}));
          double best_score = 0.0;
          std::uint32_t best = kNone;
          for (auto it = earlier; it != sorted.begin();) {
            --it;
            const double hours = static_cast<double>(me.time - it->first) / 1e6 / 3600.0;
            const double decay = std::max(0.0, 1.0 - hours / 168.0);
            if (decay <= kHeuristicThreshold || decay < best_score) break;
            const Facts& other = facts[members[it->second]];
            const std::size_t overlap = count_intersection(set_of(me), set_of(other));
            const std::size_t all = me.address_count + other.address_count - overlap;
            const double score = static_cast<double>(overlap) /
                                 static_cast<double>(std::max<std::size_t>(all, 1)) * decay;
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
        return linked;
      });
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
