#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/event_record.h"
#include "thread_builder/iso_timestamp.h"
#include "thread_builder/text_index.h"
#include "thread_builder/thread_node.h"

namespace kivrel {

using EventArray = std::vector<EventRecord>;

// The builder's node storage and reply index, defined with the other internals of its own files
// in thread_forest.h.
namespace thread_forest {
struct NodeArena;
struct ReplyIndex;
}  // namespace thread_forest

// The opt-in linking passes (the "threading" section of the configuration; both off by
// default, so the three standard passes alone decide unless the user asks).
struct ThreadingOptions {
  // After In-Reply-To: a message still without a parent hangs below the nearest present
  // message its References header names ("references", 0.9).
  bool use_references = false;
  // After the other passes: a message linked by the heuristic, or left a root, whose quoted
  // header block describes a present message hangs below that message ("quoted-header", 0.85).
  bool use_quoted_headers = false;
};

// Turns the flat event array of one snapshot load into a forest of conversation trees and
// answers the thread questions over it. Made and built once per load; afterwards only read, so
// one builder may serve many threads at once.
//
// Header loops are broken where they would close: pass 1 leaves a message unlinked when its
// In-Reply-To target already hangs below it, so every message with an id belongs to exactly one
// thread and every walk over the forest ends. Likewise, when a repeated id replaces an earlier
// node, that node's Message-ID no longer leads to it, so no reply hangs below a node that has
// left the forest.
class ThreadBuilder {
 public:
  // The events are shared, not copied; nodes and trees point into them.
  explicit ThreadBuilder(std::shared_ptr<const EventArray> events, ThreadingOptions options = {});
  ~ThreadBuilder();
  ThreadBuilder(const ThreadBuilder&) = delete;
  ThreadBuilder& operator=(const ThreadBuilder&) = delete;

  // Creates the nodes, runs the three linking passes, writes the console lines and returns the
  // roots, most recently active thread first. Call once.
  const std::vector<const ThreadNode*>& build();

  const EventArray& events() const { return *events_; }
  // One node per distinct id, in the order the ids first appeared in `events`.
  const std::vector<ThreadNode*>& nodes() const { return nodes_; }
  const ThreadNode* find_node(std::string_view email_id) const;
  // The node the Message-ID index holds for `message_id` (exact text), or null.
  const ThreadNode* find_by_message_id(std::string_view message_id) const;
  std::size_t message_id_count() const { return message_id_index_.size(); }
  // The roots found by build(), most recently active first.
  const std::vector<const ThreadNode*>& threads() const { return threads_; }
  const ThreadingOptions& options() const { return options_; }

  // The present message the node's quoted header block describes (same sender address or name,
  // same subject without prefixes, sent within a minute at some whole or half-hour offset), or
  // null; null too for a node without a quoted header. Worked out once for all nodes, on first
  // use (safe from several threads); needs build() to have made the nodes.
  const ThreadNode* quoted_header_match(const ThreadNode& node) const;

  // The first root with this id; otherwise the tree below the message with this id, built on
  // demand; nullptr when no event carries the id. The pointer keeps what it points into alive
  // (a forest root keeps this builder's nodes and events alive).
  std::shared_ptr<const ThreadNode> get_thread_by_id(std::string_view thread_id) const;
  // A fresh tree (owned by the caller) of the first event with this id and its In-Reply-To
  // replies, each event at most once (that is what ends header loops); nullptr for an unknown id.
  std::shared_ptr<const ThreadNode> build_thread_on_demand(std::string_view thread_id) const;

  // The thread summary record of a forest root or of a tree built on demand.
  static nlohmann::ordered_json get_thread_summary(const ThreadNode& root);
  // The summary's `participants` (lower-cased, trimmed addresses of every sender and To, Cc and
  // Bcc recipient, sorted, without repeats) and `participantMap` (the best display name of each
  // address that has one, in the order addresses got one), without the rest of the record.
  struct ThreadParticipants {
    std::vector<std::string> addresses;
    std::vector<std::pair<std::string, std::string>> names;
  };
  static ThreadParticipants _summary_participants(const ThreadNode& root);
  // Sorted "%Y-%m-%d" dates of the thread's dated messages, computed once per root and cached
  // on it (safe to call from several threads).
  static const std::vector<std::string>& _collect_message_dates(const ThreadNode& root);
  // The cache form of a forest: summary and full node record of each root, in the order given.
  static nlohmann::ordered_json serialize_threads_for_cache(
      std::span<const ThreadNode* const> roots);

  // Lower-cased, trimmed subject without any leading "re:", "fw:", "fwd:", "sv:", "vs:",
  // "antwoord:", "antw:" prefixes.
  static std::string _normalize_subject(std::string_view subject);
  // Lower-cased, trimmed, non-empty addresses of sender, to, cc and bcc; sorted, without repeats.
  static std::vector<std::string> _get_participants(const EventRecord& event);
  // nullopt for an absent, empty or unparseable text; one trailing "Z" is dropped first.
  static std::optional<ParsedTimestamp> _parse_timestamp(std::optional<std::string_view> text);
  // The greatest timestamp text of the thread, starting from the root's (empty when none).
  static std::string _get_thread_latest_timestamp(const ThreadNode& root);
  // The same as a view into the thread's events.
  static std::string_view _thread_latest_timestamp_view(const ThreadNode& root);

 private:
  using Arena = thread_forest::NodeArena;
  using ReplyIndex = thread_forest::ReplyIndex;

  void _create_nodes();
  std::size_t _link_via_in_reply_to();
  std::size_t _link_via_references();
  std::size_t _link_via_quoted_headers();
  std::size_t _link_via_conversation_index();
  std::size_t _link_via_heuristic();
  const ReplyIndex& reply_index() const;
  static std::vector<std::string> dates_of(const ThreadNode& root);

  std::shared_ptr<const EventArray> events_;
  ThreadingOptions options_;
  std::shared_ptr<Arena> arena_;  // owns every node build() makes; shared with handed-out roots
  std::vector<ThreadNode*> nodes_;
  TextIndex node_slot_;         // id -> nodes_ slot
  TextIndex message_id_index_;  // Message-ID -> nodes_ slot
  std::vector<const ThreadNode*> threads_;
  bool built_ = false;
  TextIndex root_by_id_;  // id -> position in threads_
  mutable std::once_flag reply_index_once_;
  mutable std::unique_ptr<ReplyIndex> reply_index_;
  mutable std::once_flag quoted_once_;
  mutable std::vector<std::uint32_t> quoted_match_;  // node slot -> matched slot, or none
};

}  // namespace kivrel
