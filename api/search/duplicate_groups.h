#pragma once

// Duplicates across folders: messages with equal duplicate hashes are one item filed in
// several places, and messages that share a Message-ID but not the duplicate hash are "same
// id, different content". Marked, never dropped: no count elsewhere changes.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "storage/event_record.h"
#include "thread_builder/thread_builder.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

struct ApiContext;
struct LoadedData;

class DuplicateGroups {
 public:
  explicit DuplicateGroups(const EventArray& events);

  // The other events of the same item (equal duplicate hash), in snapshot order.
  const std::vector<std::uint32_t>& copies_of(std::uint32_t event) const;
  // The events with the same Message-ID and another duplicate hash.
  const std::vector<std::uint32_t>& same_id_other_content(std::uint32_t event) const;

  std::size_t groups() const { return groups_.size(); }
  // Events beyond the first of their group: what dropping duplicates would remove.
  std::size_t extra_copies() const { return extra_copies_; }
  std::size_t conflicting_messages() const { return conflicting_; }
  const std::vector<std::vector<std::uint32_t>>& all_groups() const { return groups_; }

 private:
  std::vector<std::int32_t> group_of_;     // per event; -1 when alone
  std::vector<std::int32_t> conflict_of_;  // per event; -1 when none
  std::vector<std::vector<std::uint32_t>> groups_;
  std::vector<std::vector<std::uint32_t>> conflicts_;
  std::size_t extra_copies_ = 0, conflicting_ = 0;
};

// The grouping of a load, computed once per load.
std::shared_ptr<const DuplicateGroups> duplicate_groups(
    const std::shared_ptr<const LoadedData>& data);

// Where an event lives, for "also in: Archive/2019": its folder as the mailbox names it, when
// its id says (mailbox files); nothing for ids that do not (a PST's).
std::optional<std::string> event_folder(const EventRecord& e);

// The marks of the events of a thread, keyed by email id; only events that have one.
// {"<emailId>": {"alsoIn": [{"emailId", "folder"}], "sameIdDifferentContent": [...]}}
nlohmann::ordered_json duplicate_marks(const DuplicateGroups& groups, const EventArray& events,
                                       const ThreadNode& root);

// GET /duplicates: the counts, and each group with its locations.
void get_duplicates(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::api
