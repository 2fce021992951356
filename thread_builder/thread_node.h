#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/event_record.h"

namespace kivrel {

// How a node was tied to its parent, with the confidence each method stands for.
enum class ConnectionMethod : std::uint8_t {
  kUnknown,
  kInReplyTo,
  kConversationIndex,
  kHeuristic,
  kReferences,
  kQuotedHeader
};

// "unknown", "in-reply-to", "conversation-index", "heuristic", "references", "quoted-header".
std::string_view connection_method_text(ConnectionMethod method);

// One message of a thread tree. The text fields are views into `event`, so a node must not
// outlive the event record it was made from. Nodes are linked by address, hence neither
// copyable nor movable; whoever made them (a ThreadBuilder, or a tree built on demand) owns them.
class ThreadNode {
 public:
  explicit ThreadNode(const EventRecord& event);
  ThreadNode(const ThreadNode&) = delete;
  ThreadNode& operator=(const ThreadNode&) = delete;

  const EventRecord* event;
  std::optional<std::string_view> email_id;
  std::string_view subject;
  std::optional<std::string_view> timestamp;
  std::optional<std::string_view> message_id;
  std::optional<std::string_view> in_reply_to;
  std::optional<std::string_view> conversation_index;
  ThreadNode* parent = nullptr;       // non-owning back reference
  std::vector<ThreadNode*> children;  // non-owning, in the order they were linked
  ConnectionMethod connection_method = ConnectionMethod::kUnknown;
  double connection_confidence = 0.0;
  // Filled on roots by ThreadBuilder::_collect_message_dates, once even when several threads
  // ask at the same time, and never invalidated.
  mutable std::optional<std::vector<std::string>> _message_dates_cache;

  // Appends `child` and sets its parent and connection; never detaches it from an earlier parent.
  void add_child(ThreadNode& child, ConnectionMethod method, double confidence);
  bool is_root() const { return parent == nullptr; }
  // Parent steps up to the root: 0 for a root, 1 for a direct reply.
  int get_depth() const;
  // The root's email_id, or "unknown" when the root has none.
  std::string get_thread_id() const;
  // The node record; with include_children its descendants nested in `children`.
  nlohmann::ordered_json to_dict(bool include_children = true) const;

 private:
  friend class ThreadBuilder;
  mutable std::once_flag dates_once_;
};

}  // namespace kivrel
