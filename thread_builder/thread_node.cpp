/*
 * Turns event records into linkable tree nodes and renders those nodes as ordered JSON. A node
 * starts as a parentless root whose text fields point into its event; add_child then ties nodes
 * together in both directions. Depth and thread id are worked out from the parent links on every
 * call, so they stay right when a node is moved. Rendering runs the other way, from a node down
 * through its children.
 */
#include "thread_builder/thread_node.h"

#include <nlohmann/json.hpp>

#include "thread_builder/json_object.h"
#include "thread_builder/stored_event.h"

namespace kivrel {

namespace {

using nlohmann::ordered_json;

// The result points into t's own string, so t must outlive it; a temporary would leave it
// dangling.
std::optional<std::string_view> view(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  return std::string_view(*t);
}

ordered_json text_or_null(const std::optional<std::string_view>& t) {
  return t ? ordered_json(std::string(*t)) : ordered_json(nullptr);
}

ordered_json node_record(const ThreadNode& n, int depth) {
  StoredEvent stored(*n.event);
  // Fifteen fields are added here; to_dict adds the nested children as the sixteenth.
  return JsonObject(16)
      .add("emailId", text_or_null(n.email_id))
      .add("subject", std::string(n.subject))
      .add("timestamp", text_or_null(n.timestamp))
      .add("messageId", text_or_null(n.message_id))
      .add("inReplyTo", text_or_null(n.in_reply_to))
      .add("depth", depth)
      .add("isRoot", n.is_root())
      .add("childCount", n.children.size())
      .add("connectionMethod", std::string(connection_method_text(n.connection_method)))
      .add("connectionConfidence", n.connection_confidence)
      .add("sender", stored.take("sender", nullptr))
      .add("to", stored.take("to", ordered_json::array()))
      .add("cc", stored.take("cc", ordered_json::array()))
      .add("attachments", stored.take("attachments", ordered_json::array()))
      .add("direction", stored.take("direction", nullptr))
      .done();
}

}  // namespace

std::string_view connection_method_text(ConnectionMethod method) {
  switch (method) {
    case ConnectionMethod::kInReplyTo:
      return "in-reply-to";
    case ConnectionMethod::kConversationIndex:
      return "conversation-index";
    case ConnectionMethod::kHeuristic:
      return "heuristic";
    case ConnectionMethod::kReferences:
      return "references";
    case ConnectionMethod::kQuotedHeader:
      return "quoted-header";
    case ConnectionMethod::kUnknown:
      break;
  }
  // Also reached by a value outside the enumerators, so the caller gets a usable text for it too.
  return "unknown";
}

ThreadNode::ThreadNode(const EventRecord& e)
    : event(&e),
      email_id(view(e.id)),
      subject(e.subject),
      timestamp(view(e.timestamp)),
      message_id(view(e.threading.message_id)),
      in_reply_to(view(e.threading.in_reply_to)),
      conversation_index(view(e.threading.conversation_index)) {}

void ThreadNode::add_child(ThreadNode& child, ConnectionMethod method, double confidence) {
  // A child that already hangs elsewhere must be taken out of its old parent's list first, or
  // to_dict on a common ancestor would show it twice.
  children.push_back(&child);
  child.parent = this;
  child.connection_method = method;
  child.connection_confidence = confidence;
}

int ThreadNode::get_depth() const {
  int depth = 0;
  // Ends only because parent links form no loop, a rule that whoever calls add_child has to keep.
  for (const ThreadNode* p = parent; p != nullptr; p = p->parent) ++depth;
  return depth;
}

std::string ThreadNode::get_thread_id() const {
  const ThreadNode* root = this;
  while (root->parent != nullptr) root = root->parent;
  // Only an absent id becomes "unknown"; one that is present but empty is returned as it stands.
  return root->email_id ? std::string(*root->email_id) : std::string("unknown");
}

// Built without recursion so that a reply chain of any length cannot exhaust the stack.
ordered_json ThreadNode::to_dict(bool include_children) const {
  // Counted from the real root, so a subtree rendered from a node at depth 2 shows its children at
  // depth 3.
  const int depth = get_depth();
  if (!include_children) return node_record(*this, depth);

  struct Entry {
    const ThreadNode* node;
    int depth;
    std::size_t first_child;  // index in `order` of the first child; children are consecutive
  };
  // Breadth-first numbering keeps each node's children next to each other.
  std::vector<Entry> order{{this, depth, 0}};
  // Indexed because push_back may reallocate. For a root with children A and B, and C below A, the
  // order is root, A, B, C and first_child is 1, 3, 4, 4; a leaf's value is never used.
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i].first_child = order.size();
    for (const ThreadNode* c : order[i].node->children) order.push_back({c, order[i].depth + 1, 0});
  }
  std::vector<ordered_json> records(order.size());
  // Children sit at higher indices than their parent, so going backwards has their records ready
  // to be moved in.
  for (std::size_t i = order.size(); i-- > 0;) {
    const Entry& e = order[i];
    ordered_json rec = node_record(*e.node, e.depth);
    ordered_json kids = ordered_json::array();
    for (std::size_t k = 0; k < e.node->children.size(); ++k)
      kids.push_back(std::move(records[e.first_child + k]));
    rec["children"] = std::move(kids);
    records[i] = std::move(rec);
  }
  return std::move(records[0]);
}

}  // namespace kivrel
