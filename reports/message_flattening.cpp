/*
 * Walks a thread's tree and lists its messages by time, either as JSON records or as bare event
 * pointers. Both walks use an explicit stack, visit a node before its children and then sort
 * stably on the timestamp text. The two orders have to match, because the project brief numbers
 * messages by their place in the pointer list where the records carry their own number.
 */
#include "reports/message_flattening.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "thread_builder/json_object.h"
#include "thread_builder/stored_event.h"

namespace kivrel {

using nlohmann::ordered_json;

namespace {

// The stored value, or `fallback` when it is missing or null.
ordered_json stored_or(StoredEvent& e, std::string_view key, ordered_json fallback) {
  ordered_json v = e.take(key, nullptr);
  return v.is_null() ? std::move(fallback) : std::move(v);
}

ordered_json flatten_one(const ThreadNode& node, int depth) {
  StoredEvent e(*node.event);
  std::string preview = e.text("body_preview");
  if (preview.empty()) preview = e.text("body_snippet");
  // The number 0 holds the key's place at the front; the real one is written after sorting.
  return JsonObject(14)
      .add("sequenceNumber", 0)
      .add("emailId", e.text("id"))
      .add("timestamp", e.take("timestamp", nullptr))
      .add("subject", e.text("subject"))
      .add("sender", stored_or(e, "sender", ordered_json::object()))
      .add("to", stored_or(e, "to", ordered_json::array()))
      .add("cc", stored_or(e, "cc", ordered_json::array()))
      .add("bodyPreview", std::move(preview))
      .add("attachments", stored_or(e, "attachments", ordered_json::array()))
      .add("direction", e.take("direction", ""))
      .add("depth", depth)
      .add("isRoot", node.is_root())
      .add("connectionMethod", std::string(connection_method_text(node.connection_method)))
      .add("connectionConfidence", node.connection_confidence)
      .done();
}

}  // namespace

ordered_json _flatten_thread_messages(const ThreadNode& root) {
  struct Item {
    std::string sort_key;
    ordered_json record;
  };
  std::vector<Item> items;
  // Depth is counted on from the root's own value instead of being asked of each node.
  std::vector<std::pair<const ThreadNode*, int>> stack{{&root, root.get_depth()}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    ordered_json rec = flatten_one(*node, depth);
    const auto& ts = rec["timestamp"];
    // Braced members are initialised left to right, so the key is copied out before the record is
    // moved. A time that is not text sorts as empty.
    items.push_back({ts.is_string() ? ts.get<std::string>() : std::string(), std::move(rec)});
    // Pushed in reverse so that the first child is popped first; equal times then keep tree order.
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
      stack.push_back({*it, depth + 1});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.sort_key < b.sort_key; });
  ordered_json out = ordered_json::array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].record["sequenceNumber"] = i + 1;
    out.push_back(std::move(items[i].record));
  }
  return out;
}

std::vector<const EventRecord*> chronological_events(const ThreadNode& root) {
  std::vector<const EventRecord*> out;
  std::vector<const ThreadNode*> stack{&root};
  while (!stack.empty()) {
    const ThreadNode* n = stack.back();
    stack.pop_back();
    out.push_back(n->event);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(*it);
  }
  // A missing time compares as empty text and so comes first.
  std::stable_sort(out.begin(), out.end(), [](const EventRecord* a, const EventRecord* b) {
    return a->timestamp.value_or("") < b->timestamp.value_or("");
  });
  return out;
}

}  // namespace kivrel
