#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/event_record.h"
#include "thread_builder/thread_builder.h"

namespace kivrel {

// How a present message names a missing one.
enum class GapVia : std::uint8_t { kInReplyTo, kReferences, kConversationIndex, kQuotedHeader };

// "in-reply-to", "references", "conversation-index", "quoted-header".
std::string_view gap_via_text(GapVia via);

// A message the mail names but the mailbox does not hold, with what its replies tell about it.
// Every inferred value keeps the message it was read from.
struct MissingMessage {
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  struct Reply {
    std::uint32_t event;  // position in the event array
    GapVia via;
    bool direct;  // names it as its own parent, not as a further ancestor
  };

  std::optional<std::string> message_id;          // when a header names it
  std::optional<std::string> conversation_index;  // when its replies' indexes give it
  std::vector<Reply> replies;                     // each present message once, in event order

  // Its nearest named ancestor: a present message (event position) or another missing one.
  std::uint32_t parent_event = kNone;
  std::uint32_t parent_missing = kNone;

  // The time it was sent lies between these (either may be unknown): after its nearest present
  // ancestor, before its earliest reply.
  std::optional<std::string> earliest, latest;
  std::uint32_t earliest_from = kNone, latest_from = kNone;

  // From its first direct reply: that reply's first To address, and the reply's sender and its
  // other recipients, as the people it probably went to. When a direct reply quotes a header
  // block that describes no present message, that block's sender instead (sender_quoted).
  std::optional<std::string> sender;
  std::optional<std::string> sender_name;  // only from a quoted header
  bool sender_quoted = false;
  std::uint32_t sender_from = kNone;
  std::vector<std::string> recipients;
  bool recipients_quoted = false;  // the quoted header's To and Cc
  std::uint32_t recipients_from = kNone;
  // The first reply's subject without its reply prefixes, or its quoted header's subject
  // (subject_quoted).
  std::string subject;
  bool subject_quoted = false;
  std::uint32_t subject_from = kNone;
};

// The missing messages of one load, found once after linking and only read afterwards.
class ThreadGaps {
 public:
  static ThreadGaps find(const ThreadBuilder& builder);

  const std::vector<MissingMessage>& missing() const { return missing_; }
  // The missing message an event names as its own parent, or kNone.
  std::uint32_t missing_parent_of(std::uint32_t event) const;
  // The missing messages named from within a forest thread, in the order they were found.
  std::span<const std::uint32_t> of_thread(const ThreadNode& root) const;
  bool thread_has_gaps(const ThreadNode& root) const { return !of_thread(root).empty(); }
  // Sorted event positions of the messages that name a missing message.
  const std::vector<std::uint32_t>& naming_events() const { return naming_events_; }
  // The forest roots with missing messages, most missing first (ties in forest order).
  std::vector<const ThreadNode*> threads_with_gaps() const;

  // The subject without any leading reply or forward prefixes, case kept.
  static std::string strip_reply_prefixes(std::string_view subject);
  // The Message-IDs a References (or In-Reply-To) header names, in order.
  static std::vector<std::string_view> named_ids(std::string_view header);

 private:
  std::vector<MissingMessage> missing_;
  std::unordered_map<std::uint32_t, std::uint32_t> direct_parent_;  // event -> missing
  std::unordered_map<const ThreadNode*, std::vector<std::uint32_t>> by_root_;
  std::vector<const ThreadNode*> root_order_;  // roots of by_root_, in forest order
  std::vector<std::uint32_t> naming_events_;
};

}  // namespace kivrel
