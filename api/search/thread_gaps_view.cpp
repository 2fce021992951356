/*
 * Shows messages inferred to be missing, as JSON: grafted into a thread's record tree, or listed
 * per thread for the gap report. Both ways use missing_record for the record of one gap.
 * add_gap_nodes gathers the gaps that concern a tree, takes its nested record apart into linked
 * nodes, puts each gap above the messages that name it, and nests everything again. Gaps are
 * referred to by their position in gaps.missing() and messages by their position in the events
 * array, with kNoGap standing for neither.
 */
#include "api/search/thread_gaps_view.h"

#include <httplib.h>

#include <algorithm>
#include <deque>
#include <tuple>
#include <unordered_map>

#include "api/frame/api_context.h"
#include "api/frame/json_reply.h"
#include "api/frame/page_serving.h"
#include "api/loading/snapshot_loader.h"
#include "foundation/unicode_text.h"

namespace kivrel::api {

namespace {

using Json = nlohmann::ordered_json;
constexpr std::uint32_t kNoGap = MissingMessage::kNone;

// Null for kNoGap, for a position past the end and for an event without an id, so callers can pass
// positions unchecked.
Json id_of(const EventArray& events, std::uint32_t e) {
  if (e == kNoGap || e >= events.size() || !events[e].id) return Json();
  return *events[e].id;
}

Json text_or_null(const std::optional<std::string>& t) {
  return t ? Json(*t) : Json();
}

// One node of the tree while missing messages are placed in it.
struct GapNode {
  // A stored message sets `present` and leaves `missing` at kNoGap; a gap does the reverse.
  const ThreadNode* present = nullptr;
  std::uint32_t missing = kNoGap;
  // Links only: add_gap_nodes owns the nodes. A node with a parent must be among that parent's
  // `kids`, since detach erases what it finds there.
  GapNode* parent = nullptr;
  std::vector<GapNode*> kids;
  Json record;
};

void detach(GapNode& n) {
  if (!n.parent) return;
  auto& siblings = n.parent->kids;
  siblings.erase(std::find(siblings.begin(), siblings.end(), &n));
  n.parent = nullptr;
}

int depth_of(const GapNode& n) {
  int d = 0;
  for (const GapNode* p = n.parent; p; p = p->parent) ++d;
  return d;
}

bool below(const GapNode& n, const GapNode& ancestor) {
  for (const GapNode* p = &n; p; p = p->parent)
    if (p == &ancestor) return true;
  return false;
}

}  // namespace

Json missing_record(const ThreadGaps& gaps, const EventArray& events, std::uint32_t missing) {
  const MissingMessage& m = gaps.missing()[missing];
  Json evidence = Json::array();
  const auto add = [&](const char* field, Json value, const char* source, std::uint32_t from) {
    // A value without a known source event is left out of the evidence, though the record proper
    // still shows it.
    if (value.is_null() || from == kNoGap) return;
    Json item;
    item["field"] = field;
    item["value"] = std::move(value);
    item["source"] = source;
    item["emailId"] = id_of(events, from);
    evidence.push_back(std::move(item));
  };
  Json named_by = Json::array();
  for (const MissingMessage::Reply& r : m.replies) {
    Json item;
    item["emailId"] = id_of(events, r.event);
    item["subject"] = events[r.event].subject;
    item["timestamp"] = text_or_null(events[r.event].timestamp);
    item["via"] = std::string(gap_via_text(r.via));
    item["direct"] = r.direct;
    named_by.push_back(std::move(item));
  }
  Json to = Json::array();
  for (const std::string& a : m.recipients) to.push_back({{"name", ""}, {"address", a}});
  add("earliest", text_or_null(m.earliest), "sent after its nearest present ancestor",
      m.earliest_from);
  add("latest", text_or_null(m.latest), "sent before its earliest reply", m.latest_from);
  // What a reply's quote of the missing message says outranks what the reply's own header
  // suggests, and says so.
  constexpr const char* kQuoted = "quoted header";
  // The address wins over the name when both are known.
  add("sender", m.sender ? Json(*m.sender) : text_or_null(m.sender_name),
      m.sender_quoted ? kQuoted : "the reply's first To address", m.sender_from);
  add("to", m.recipients.empty() ? Json() : to,
      m.recipients_quoted ? kQuoted : "the reply's sender and its other recipients",
      m.recipients_from);
  add("subject", m.subject.empty() ? Json() : Json(m.subject),
      m.subject_quoted ? kQuoted : "the reply's subject without its reply prefixes",
      m.subject_from);

  Json rec;
  rec["missing"] = true;
  rec["gapId"] = missing;
  rec["emailId"] = nullptr;
  rec["messageId"] = text_or_null(m.message_id);
  rec["conversationIndex"] = text_or_null(m.conversation_index);
  rec["subject"] = m.subject;
  rec["earliest"] = text_or_null(m.earliest);
  rec["latest"] = text_or_null(m.latest);
  rec["sender"] = m.sender || m.sender_name ? Json{{"name", text_or_null(m.sender_name)},
                                                   {"address", text_or_null(m.sender)}}
                                            : Json();
  rec["to"] = std::move(to);
  rec["parentId"] = id_of(events, m.parent_event);
  rec["namedBy"] = std::move(named_by);
  rec["evidence"] = std::move(evidence);
  return rec;
}

// `tree` must be the record of `root`, with "children" in the order of the node's children,
// because the two are walked side by side. The result is the number of gaps placed; when no gap
// concerns the tree, it is 0 and the record stays untouched.
std::size_t add_gap_nodes(const ThreadGaps& gaps, const EventArray& events, const ThreadNode& root,
                          Json& tree) {
  // Pointer subtraction, so each node's event must lie in the `events` array.
  const auto position = [&](const ThreadNode& n) {
    return static_cast<std::uint32_t>(n.event - events.data());
  };
  // The missing messages the tree's messages name as parents, and those above them.
  std::vector<std::uint32_t> relevant;
  std::unordered_map<std::uint32_t, std::vector<const ThreadNode*>> present_kids;
  {
    std::vector<const ThreadNode*> stack{&root};
    while (!stack.empty()) {
      const ThreadNode* n = stack.back();
      stack.pop_back();
      for (const ThreadNode* c : n->children) stack.push_back(c);
      const std::uint32_t m = gaps.missing_parent_of(position(*n));
      if (m == kNoGap) continue;
      present_kids[m].push_back(n);
      for (std::uint32_t up = m; up != kNoGap; up = gaps.missing()[up].parent_missing) {
        // A gap already listed had its ancestors listed with it, so the climb can stop; this also
        // ends it if the chain loops.
        if (std::find(relevant.begin(), relevant.end(), up) != relevant.end()) break;
        relevant.push_back(up);
      }
    }
  }
  if (relevant.empty()) return 0;

  // The tree as nodes of its own, each record without its children.
  std::vector<std::unique_ptr<GapNode>> owned;
  std::unordered_map<const ThreadNode*, GapNode*> of_present;
  std::unordered_map<std::uint32_t, GapNode*> of_event;
  GapNode* top = nullptr;
  {
    std::vector<std::tuple<const ThreadNode*, Json*, GapNode*>> stack{{&root, &tree, nullptr}};
    // A deque leaves its elements in place as it grows, and the stack points into the arrays it
    // holds.
    std::deque<Json> held;  // the children arrays, until their records are taken
    while (!stack.empty()) {
      auto [node, json, parent] = stack.back();
      stack.pop_back();
      GapNode& g = *owned.emplace_back(std::make_unique<GapNode>());
      g.present = node;
      g.parent = parent;
      if (parent) {
        parent->kids.push_back(&g);
      } else {
        top = &g;
      }
      of_present[node] = &g;
      of_event[position(*node)] = &g;
      Json& kids = held.emplace_back();
      // The key stays where it was (null meanwhile), so the record keeps its key order.
      if (const auto it = json->find("children"); it != json->end()) kids = std::move(*it);
      // Taken only after the children, which would otherwise go along inside it.
      g.record = std::move(*json);
      // Pushed last to first: for children a, b, c the stack pops a, then b, then c, and the
      // parent's `kids` keep that order.
      for (std::size_t i = node->children.size(); i-- > 0;)
        if (kids.is_array() && i < kids.size()) stack.emplace_back(node->children[i], &kids[i], &g);
    }
  }

  // Deepest missing messages first, so each finds its missing children already placed.
  std::unordered_map<std::uint32_t, int> level;
  // A level is the number of gaps above this one: with A above B above C they are 0, 1 and 2, so C
  // is placed first. The count is capped so that a looping chain ends.
  for (std::uint32_t m : relevant) {
    int l = 0;
    for (std::uint32_t up = gaps.missing()[m].parent_missing; up != kNoGap;
         up = gaps.missing()[up].parent_missing)
      if (++l > static_cast<int>(relevant.size())) break;
    level[m] = l;
  }
  std::stable_sort(relevant.begin(), relevant.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return level[a] > level[b]; });
  std::unordered_map<std::uint32_t, GapNode*> placed;
  std::vector<std::pair<std::uint32_t, GapNode*>> placed_order;
  for (std::uint32_t m : relevant) {
    std::vector<GapNode*> kids;
    for (const ThreadNode* n : present_kids[m]) kids.push_back(of_present[n]);
    for (const auto& [other, g] : placed_order)
      if (gaps.missing()[other].parent_missing == m) kids.push_back(g);
    if (kids.empty()) continue;
    // The gap takes the place of its shallowest child. With children at depths 1 and 3 it goes in
    // at depth 1; taking the deeper place could put it below its own other child and close a loop.
    std::stable_sort(kids.begin(), kids.end(),
                     [](GapNode* a, GapNode* b) { return depth_of(*a) < depth_of(*b); });
    GapNode& node = *owned.emplace_back(std::make_unique<GapNode>());
    node.missing = m;
    node.record = missing_record(gaps, events, m);
    GapNode* first = kids.front();
    // Swapped in at the same position, so the order among siblings stays. `first` gets its new
    // parent in the loop below.
    if (GapNode* p = first->parent) {
      *std::find(p->kids.begin(), p->kids.end(), first) = &node;
      node.parent = p;
      first->parent = nullptr;
    } else {
      // A gap above the root becomes the new top.
      if (first == top) top = &node;
    }
    for (GapNode* k : kids) {
      if (k != first) detach(*k);
      k->parent = &node;
      node.kids.push_back(k);
    }
    placed[m] = &node;
    placed_order.emplace_back(m, &node);
  }
  // Below the nearest present ancestor when the tree holds it (and it is not below the gap).
  for (std::uint32_t m : relevant) {
    const auto it = placed.find(m);
    // A gap with a missing parent is left to that parent, which took it as a child when it was
    // placed.
    if (it == placed.end() || gaps.missing()[m].parent_missing != kNoGap) continue;
    const std::uint32_t pe = gaps.missing()[m].parent_event;
    if (pe == kNoGap) continue;
    GapNode* anchor = nullptr;
    if (const auto at = of_event.find(pe); at != of_event.end()) anchor = at->second;
    GapNode& node = *it->second;
    // An anchor below the gap would close a loop. The test also keeps a gap at the top from being
    // detached, since every other node lies below it.
    if (!anchor || anchor == node.parent || below(*anchor, node)) continue;
    detach(node);
    node.parent = anchor;
    anchor->kids.push_back(&node);
  }

  // Back into one nested record, deepest first, without recursion.
  struct Entry {
    GapNode* node;
    int depth;
  };
  // Breadth first, so parents stand before their children; read backwards, each child's record is
  // complete before its parent moves it in.
  std::vector<Entry> order{{top, 0}};
  for (std::size_t i = 0; i < order.size(); ++i)
    for (GapNode* k : order[i].node->kids) order.push_back({k, order[i].depth + 1});
  for (std::size_t i = order.size(); i-- > 0;) {
    GapNode& g = *order[i].node;
    // Set afresh on every node, since an inserted gap pushes those under it one level down.
    g.record["depth"] = order[i].depth;
    g.record["isRoot"] = &g == top;
    g.record["childCount"] = g.kids.size();
    Json kids = Json::array();
    for (GapNode* k : g.kids) kids.push_back(std::move(k->record));
    g.record["children"] = std::move(kids);
  }
  tree = std::move(top->record);
  return placed.size();
}

std::vector<std::uint32_t> missing_of_tree(const ThreadGaps& gaps, const EventArray& events,
                                           const ThreadNode& root) {
  // A forest root knows its own; a tree built on demand is walked.
  const auto known = gaps.of_thread(root);
  if (!known.empty()) return {known.begin(), known.end()};
  std::vector<std::uint32_t> out;
  std::vector<const ThreadNode*> stack{&root};
  while (!stack.empty()) {
    const ThreadNode* n = stack.back();
    stack.pop_back();
    for (const ThreadNode* c : n->children) stack.push_back(c);
    const auto e = static_cast<std::uint32_t>(n->event - events.data());
    for (std::uint32_t up = gaps.missing_parent_of(e); up != kNoGap;
         up = gaps.missing()[up].parent_missing) {
      // Stops where an earlier message's climb has passed, as in add_gap_nodes.
      if (std::find(out.begin(), out.end(), up) != out.end()) break;
      out.push_back(up);
    }
  }
  // The walk finds gaps in tree order; sorting gives ascending positions.
  std::sort(out.begin(), out.end());
  return out;
}

void get_gaps(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  load_data_if_exists(ctx);
  const auto data = ctx.data();
  const std::string sender =
      req.has_param("sender") ? unicode::lower(req.get_param_value("sender")) : std::string();
  const std::string after = req.has_param("after") ? req.get_param_value("after") : std::string();
  std::string before = req.has_param("before") ? req.get_param_value("before") : std::string();
  // A date bound takes the whole day.
  if (!before.empty() && before.size() <= 10) before += "T99";
  Json threads = Json::array();
  std::size_t total = 0;
  if (data->gaps && data->builder) {
    const ThreadGaps& gaps = *data->gaps;
    total = gaps.missing().size();
    struct Listed {
      const ThreadNode* root;
      std::vector<std::uint32_t> missing;
    };
    std::vector<Listed> listed;
    for (const ThreadNode* root : gaps.threads_with_gaps()) {
      Listed l{root, {}};
      for (std::uint32_t m : gaps.of_thread(*root)) {
        const MissingMessage& mm = gaps.missing()[m];
        const auto names = [&](const std::optional<std::string>& t) {
          return t && unicode::lower(*t).find(sender) != std::string::npos;
        };
        // The text asked for may occur in the address or the name; a gap with neither known fails
        // once a sender is asked for.
        if (!sender.empty() && !names(mm.sender) && !names(mm.sender_name)) continue;
        // Kept when the time it can have been sent overlaps the range asked for.
        if (!after.empty() && mm.latest && *mm.latest < after) continue;
        // A gap with an unknown bound isn't excluded on that side, and equal times are kept.
        if (!before.empty() && mm.earliest && *mm.earliest > before) continue;
        l.missing.push_back(m);
      }
      if (!l.missing.empty()) listed.push_back(std::move(l));
    }
    // Counts are of the gaps left after filtering; equal counts keep the order of
    // threads_with_gaps.
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
      return a.missing.size() > b.missing.size();
    });
    for (const Listed& l : listed) {
      Json t;
      t["threadId"] = l.root->email_id ? Json(std::string(*l.root->email_id)) : Json();
      t["subject"] = std::string(l.root->subject);
      t["latest"] = ThreadBuilder::_get_thread_latest_timestamp(*l.root);
      t["missingCount"] = l.missing.size();
      Json list = Json::array();
      for (std::uint32_t m : l.missing) list.push_back(missing_record(gaps, *data->events, m));
      t["missing"] = std::move(list);
      threads.push_back(std::move(t));
    }
  }
  Json body;
  // The two totals ignore the filters; only `threads` is narrowed.
  body["missingCount"] = total;
  body["threadsWithGaps"] = data->gaps ? data->gaps->threads_with_gaps().size() : 0;
  body["threads"] = std::move(threads);
  reply_json(res, body);
}

void serve_gap_report_page(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  serve_page(ctx, "kivrel_gap_report.html", "Gap report page not found", res);
}

}  // namespace kivrel::api
