#pragma once

// What the reports rest on beyond one thread: whose mailbox it is, which messages its owner
// sent, the threads the owner is waiting on, how much of the mail the index holds, and which
// threads a brief covers. Everything here is a pure function of its arguments (the clock is an
// argument too, defaulting to now); only _get_primary_mailbox reads a file, the configuration.
// Nothing here keeps state, so every function may run on several server threads at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config_manager.h"
#include "thread_builder/thread_builder.h"

namespace kivrel {

class People;
using ReportClock = std::chrono::system_clock;

// The mailbox owner's address: the configuration's `mailbox.owner_address` (the address the
// user typed or the indexer found), else its `mailbox.account_name`, trimmed and lower-cased. Empty
// when the configuration cannot be read or the value is missing, null, not text or blank. Reads
// `store` afresh on every call (a setting changed in the wizard counts at once).
std::string _get_primary_mailbox(const config::ConfigStore& store = config::default_store());

// True exactly when `primary_mailbox` (as _get_primary_mailbox gives it) is not empty and equals
// the address of the message's sender record, trimmed and lower-cased. `message` is a flattened
// message record (_flatten_thread_messages); its `direction` plays no part.
bool _is_outbound(const nlohmann::ordered_json& message, std::string_view primary_mailbox);

// Open items: threads whose chronologically last message the owner sent, with at least
// `min_prior_messages` messages before it, within the last `max_age_days` days of `now`, most
// overdue first (ties keep the order of `roots`). Each is a JSON object with the keys
// threadId, subject ("(no subject)" when empty), lastOutboundAt, lastOutboundPreview,
// lastOutboundTo (names, else addresses), participantCount (distinct senders),
// messageCount, daysSinceLastOutbound (0 for a last message after `now`). The last message's
// clock time is taken as UTC. `now` is the moment the report counts back from (report_as_of.h).
// `roots` are thread roots (a forest's or trees built on demand); only read. With `people` of
// the same owner, every address of the owner's person counts as the owner's.
nlohmann::ordered_json _get_open_items(std::span<const ThreadNode* const> roots,
                                       std::string_view primary_mailbox, int max_age_days = 90,
                                       int min_prior_messages = 2,
                                       ReportClock::time_point now = ReportClock::now(),
                                       const People* people = nullptr);

// The smallest and largest non-empty event timestamp of a snapshot (text order); both absent
// when no event has one. Computed once per load and kept with the loaded data, so coverage costs
// nothing per request.
struct EventSpan {
  std::optional<std::string> earliest, latest;
};
EventSpan _compute_event_span(const EventArray& events);

// The coverage block of every report header, keys in order: indexedAt (`export_time` of
// `export_metadata`, null when there is none), earliestEvent, latestEvent and indexMonths
// (whole days between them / 30, rounded half to even, at least 1; null when the two cannot be
// compared). With no dated event the last three are null. Never throws: any failure gives all
// four null.
nlohmann::ordered_json _get_index_coverage_disclosure(const nlohmann::ordered_json& export_metadata,
                                                      const EventSpan& span) noexcept;

// The thread search index of one load as the scope of a brief needs it: entries in index order
// (threads by latest activity, newest first). Implemented over the query server's index, which
// can answer the text test from its word index instead of rebuilding texts per request.
class ScopeIndex {
 public:
  virtual ~ScopeIndex() = default;
  virtual std::size_t size() const = 0;
  virtual std::string thread_id(std::size_t entry) const = 0;
  // The thread's latest timestamp text; empty when it has none.
  virtual std::string_view last_timestamp(std::size_t entry) const = 0;
  // A test of an entry's search text (subject, sender and recipient names and addresses with
  // Bcc, attachment names and body snippets of all its messages, lower-cased): true when every
  // token occurs in it as a substring. Made once per scope call, for tokens that are not empty.
  virtual std::function<bool(std::size_t entry)> text_matcher(
      const std::vector<std::string>& tokens) const = 0;
  // True when some address (lower-cased) of a sender or a To, Cc or Bcc recipient of the
  // thread's messages ends with "@" + `domain` (`domain` lower-cased, without "@").
  virtual bool has_participant_in_domain(std::size_t entry, std::string_view domain) const = 0;
  // The thread root with this id (a forest root, else a tree built on demand), or null.
  virtual std::shared_ptr<const ThreadNode> find_root(std::string_view thread_id) const = 0;
};

// The threads of a brief: the entries of `index` active on or after the UTC date `days` days
// before `now` (threads without a timestamp stay in) whose text matches every token of `q`
// and/or that have a participant in `domain` (trimmed, lower-cased, leading "@" removed); with
// both given either suffices, with neither every dated-in entry is taken. Roots in index order.
// A null `index` (nothing loaded, no thread builder) gives none.
std::vector<std::shared_ptr<const ThreadNode>> _scope_threads_for_brief(
    std::string_view q, std::string_view domain, int days, const ScopeIndex* index,
    ReportClock::time_point now = ReportClock::now());

}  // namespace kivrel
