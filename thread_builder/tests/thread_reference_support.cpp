/*
 * Works out which message answers which, slowly and plainly, to give the builder's tests an
 * expected forest and expected trees for single messages. reference_build makes one node per
 * distinct id, then links parentless nodes in three passes: reply headers, shared conversation
 * index prefixes, and a score over subject, people and time. The order matters, since a node that
 * gained a parent in an earlier pass is left alone by the later ones. The nodes are then flattened
 * into arrays of indices, so the result holds no pointers. reference_on_demand skips the forest
 * and scans the raw events by reply header.
 */
#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "thread_builder/tests/thread_reference.h"
#include "thread_builder/thread_builder.h"

namespace kivrel::testing {

namespace {

// Parent and children are plain pointers into the deque in reference_build, so nodes must not move
// or be used after that call. A node that is never linked keeps "unknown" and 0.0, which is what a
// root reports.
struct Node {
  std::size_t event;
  std::string id, subject, timestamp;
  std::optional<std::string> message_id, in_reply_to, conversation_index;
  Node* parent = nullptr;
  std::vector<Node*> children;
  std::string method = "unknown";
  double confidence = 0.0;
};

void link(Node& parent, Node& child, const char* method, double confidence) {
  parent.children.push_back(&child);
  child.parent = &parent;
  child.method = method;
  child.confidence = confidence;
}

bool filled(const std::optional<std::string>& t) {
  return t && !t->empty();
}

struct Cached {
  std::string subject;
  std::set<std::string> participants;
  std::optional<std::int64_t> time;
};

// Scores earlier messages of the same normalized subject by shared participants over the union,
// times a decay that reaches zero at 168 hours. Two shared out of three people, 42 hours apart,
// give 2/3 * 0.75 = 0.5, which passes the 0.3 bar; a score of exactly 0.3 does not.
Node* find_heuristic_parent(Node* node, const std::vector<Node*>& candidates,
                            const std::map<std::string, Cached>& cache) {
  const auto mine = cache.find(node->id);
  if (mine == cache.end() || mine->second.subject.empty() || !mine->second.time) return nullptr;
  double best_score = 0.0;
  Node* best = nullptr;
  for (Node* c : candidates) {
    if (c == node || c->parent == node) continue;
    const auto theirs = cache.find(c->id);
    if (theirs == cache.end() || theirs->second.subject.empty() || !theirs->second.time) continue;
    if (theirs->second.subject != mine->second.subject) continue;
    // A parent must be strictly earlier, so two messages of the same instant cannot adopt each
    // other and heuristic links cannot close a loop.
    if (!(*theirs->second.time < *mine->second.time)) continue;
    std::size_t overlap = 0;
    for (const auto& a : mine->second.participants) overlap += theirs->second.participants.count(a);
    const std::size_t all =
        mine->second.participants.size() + theirs->second.participants.size() - overlap;
    const double seconds =
        static_cast<double>(std::abs(*mine->second.time - *theirs->second.time)) / 1e6;
    const double hours = seconds / 3600.0;
    const double score = static_cast<double>(overlap) /
                         static_cast<double>(std::max<std::size_t>(all, 1)) *
                         std::max(0.0, 1.0 - hours / 168.0);
    // The strict comparison leaves a tie with the candidate met first, so the order of candidates
    // is part of the result.
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best_score > 0.3 ? best : nullptr;
}

std::string latest(const Node& n) {
  std::string best = n.timestamp;
  for (const Node* c : n.children) {
    const std::string l = latest(*c);
    if (l > best) best = l;
  }
  return best;
}

}  // namespace

ReferenceForest reference_build(const std::vector<EventRecord>& events) {
  // A deque keeps its elements in place as it grows at the end; a vector would break the Node
  // pointers held elsewhere.
  std::deque<Node> storage;
  std::vector<Node*> nodes;
  std::map<std::string, std::size_t> position;
  std::map<std::string, Node*> by_message_id;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const EventRecord& e = events[i];
    if (!e.id || e.id->empty()) continue;
    Node& n = storage.emplace_back();
    n.event = i;
    n.id = *e.id;
    n.subject = e.subject;
    n.timestamp = e.timestamp.value_or("");
    n.message_id = e.threading.message_id;
    n.in_reply_to = e.threading.in_reply_to;
    n.conversation_index = e.threading.conversation_index;
    const auto [it, inserted] = position.try_emplace(*e.id, nodes.size());
    if (inserted) {
      nodes.push_back(&n);
    } else {
      // A repeated id takes over the earlier event's position. The old node's Message-ID entries
      // go with it, or a reply could be linked to a node missing from nodes, and index.at below
      // would throw.
      Node* replaced = nodes[it->second];
      for (auto m = by_message_id.begin(); m != by_message_id.end();)
        m = m->second == replaced ? by_message_id.erase(m) : std::next(m);
      nodes[it->second] = &n;
    }
    if (filled(n.message_id)) by_message_id[*n.message_id] = &n;
  }
  ReferenceForest out;
  out.message_ids = by_message_id.size();

  for (Node* n : nodes) {
    if (n->parent || !filled(n->in_reply_to)) continue;
    const auto it = by_message_id.find(*n->in_reply_to);
    if (it == by_message_id.end() || it->second == n) continue;
    bool loop = false;
    // If a and b name each other as parents, a is linked under b first. For b the walk up from a
    // then reaches b itself, so b stays a root.
    for (const Node* up = it->second; up; up = up->parent) loop = loop || up == n;
    if (loop) continue;
    link(*it->second, *n, "in-reply-to", 1.0);
    ++out.via_headers;
  }

  std::vector<std::string> keys;
  std::map<std::string, std::vector<Node*>> groups;
  for (Node* n : nodes) {
    if (n->parent || !filled(n->conversation_index)) continue;
    const std::string key = n->conversation_index->substr(0, 44);
    if (!groups.count(key)) keys.push_back(key);
    groups[key].push_back(n);
  }
  for (const auto& key : keys) {
    auto members = groups[key];
    if (members.size() < 2) continue;
    std::stable_sort(members.begin(), members.end(), [](const Node* a, const Node* b) {
      return std::make_pair(a->conversation_index->size(), a->timestamp) <
             std::make_pair(b->conversation_index->size(), b->timestamp);
    });
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i]->parent) continue;
      // Looks back for the nearest shorter index and passes over equal lengths, which become
      // siblings. With sorted lengths 44, 54, 54, 64 both 54s go under the 44, and the 64 goes
      // under the second 54.
      for (std::size_t j = i; j-- > 0;) {
        if (members[j]->conversation_index->size() < members[i]->conversation_index->size()) {
          link(*members[j], *members[i], "conversation-index", 0.8);
          ++out.via_index;
          break;
        }
      }
    }
  }

  // Collected before heuristic linking starts, so a message that finds a parent here remains a
  // candidate parent for others.
  std::vector<Node*> orphans;
  for (Node* n : nodes)
    if (!n->parent) orphans.push_back(n);
  std::map<std::string, Cached> cache;
  for (Node* n : orphans) {
    Cached c;
    c.subject = ThreadBuilder::_normalize_subject(n->subject);
    for (const auto& a : ThreadBuilder::_get_participants(events[n->event]))
      c.participants.insert(a);
    if (const auto t = ThreadBuilder::_parse_timestamp(events[n->event].timestamp))
      c.time = t->sort_us();
    cache[n->id] = c;
  }
  std::vector<std::string> subjects;
  std::map<std::string, std::vector<Node*>> by_subject;
  for (Node* n : orphans) {
    const std::string& s = cache[n->id].subject;
    if (s.empty()) continue;
    if (!by_subject.count(s)) subjects.push_back(s);
    by_subject[s].push_back(n);
  }
  for (const auto& s : subjects) {
    const auto& members = by_subject[s];
    if (members.size() < 2) continue;
    for (Node* m : members) {
      Node* p = find_heuristic_parent(m, members, cache);
      if (p && p != m) {
        link(*p, *m, "heuristic", 0.5);
        ++out.via_heuristic;
      }
    }
  }

  std::map<const Node*, int> index;
  for (std::size_t i = 0; i < nodes.size(); ++i) index[nodes[i]] = static_cast<int>(i);
  for (const Node* n : nodes) {
    out.ids.push_back(n->id);
    out.parent.push_back(n->parent ? index.at(n->parent) : -1);
    out.method.push_back(n->method);
    out.confidence.push_back(n->confidence);
    out.children.emplace_back();
    for (const Node* c : n->children) out.children.back().push_back(index.at(c));
  }
  std::vector<std::pair<int, std::string>> roots;
  for (const Node* n : nodes)
    if (!n->parent) roots.emplace_back(index.at(n), latest(*n));
  // Timestamps compare as text, and the stable sort leaves roots with equal latest timestamps in
  // nodes order.
  std::stable_sort(roots.begin(), roots.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& r : roots) out.threads.push_back(r.first);
  return out;
}

namespace {

void attach(const std::vector<EventRecord>& events, std::size_t parent, int depth,
            std::vector<bool>& placed, std::vector<std::pair<std::size_t, int>>& out) {
  const auto& mid = events[parent].threading.message_id;
  if (!filled(mid)) return;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& irt = events[i].threading.in_reply_to;
    // Comparing ids rules out the parent itself as well as other events that repeat its id.
    if (!filled(irt) || events[i].id == events[parent].id || placed[i] || *irt != *mid) continue;
    // Marked before descending, so messages that answer each other end the recursion instead of
    // repeating.
    placed[i] = true;
    out.emplace_back(i, depth + 1);
    attach(events, i, depth + 1, placed, out);
  }
}

}  // namespace

std::vector<std::pair<std::size_t, int>> reference_on_demand(const std::vector<EventRecord>& events,
                                                             std::string_view id) {
  std::vector<std::pair<std::size_t, int>> out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The first event with the id becomes the root here, whereas reference_build lets the last one
    // win.
    if (events[i].id != id) continue;
    std::vector<bool> placed(events.size(), false);
    placed[i] = true;
    out.emplace_back(i, 0);
    attach(events, i, 0, placed, out);
    break;
  }
  return out;
}

}  // namespace kivrel::testing
