#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/search/event_set.h"
#include "thread_builder/thread_builder.h"

namespace kivrel::api {

struct ThreadFilters;

// The values the facets and the narrowing parameters look at, per load: each distinct value
// kept once, and every event's values as numbers into those lists, so that counting and
// narrowing over all events neither lower-cases nor allocates per event.
class EventFacts {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // Distinct values, in first-seen order.
  class Pool {
   public:
    std::uint32_t intern(std::string_view value);  // kNone for ""
    std::string_view value(std::uint32_t id) const { return *values_[id]; }
    std::size_t size() const { return values_.size(); }

   private:
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::vector<const std::string*> values_;  // the map's keys, which never move
  };

  explicit EventFacts(const EventArray& events);

  // Addresses trimmed and lower-cased; their domains; the stored direction, source mailbox and
  // timestamp month ("YYYY-MM").
  const Pool& addresses() const { return addresses_; }
  const Pool& domains() const { return domains_; }
  const Pool& directions() const { return directions_; }
  const Pool& mailboxes() const { return mailboxes_; }
  const Pool& months() const { return months_; }

  std::uint32_t domain_of_address(std::uint32_t address) const { return address_domain_[address]; }
  std::uint32_t sender(std::uint32_t e) const { return sender_[e]; }
  // The event's To then CC addresses, empty ones left out.
  std::span<const std::uint32_t> recipients(std::uint32_t e) const {
    return {recipients_.data() + recipient_offsets_[e],
            recipient_offsets_[e + 1] - recipient_offsets_[e]};
  }
  std::uint32_t direction(std::uint32_t e) const { return direction_[e]; }
  std::uint32_t mailbox(std::uint32_t e) const { return mailbox_[e]; }
  std::uint32_t month(std::uint32_t e) const { return month_[e]; }
  std::size_t event_count() const { return sender_.size(); }

 private:
  Pool addresses_, domains_, directions_, mailboxes_, months_;
  std::vector<std::uint32_t> address_domain_;
  std::vector<std::uint32_t> sender_, direction_, mailbox_, month_;
  std::vector<std::uint32_t> recipient_offsets_, recipients_;
};

// "YYYY-MM" of a stored timestamp; "" when it has none.
std::string_view month_of(const std::optional<std::string>& timestamp);

// The events that pass `f` (as event_passes says), from the facts of every event.
EventSet passing_events(const EventArray& events, const EventFacts& facts, const ThreadFilters& f);

}  // namespace kivrel::api
