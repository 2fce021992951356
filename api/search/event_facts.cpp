/*
 * Turns the events of a load into small numbers, one per distinct address, domain, direction,
 * mailbox and month, and uses them to decide which events pass a set of filters. The constructor
 * fills the pools and per-event columns in a single pass. passing_events then tests address and
 * mailbox filters once per distinct value and looks the answers up by number. LoadedData builds
 * the facts on first use and keeps them.
 */
#include "api/search/event_facts.h"

#include "api/loading/loaded_data.h"
#include "api/search/text_functions.h"
#include "api/search/thread_filters.h"
#include "foundation/unicode_text.h"

namespace kivrel::api {

// Ids are handed out densely from 0, because a new value gets the current size as its id. The
// empty string gets kNone, which callers must rule out before using an id as an index.
std::uint32_t EventFacts::Pool::intern(std::string_view value) {
  if (value.empty()) return kNone;
  const auto [it, fresh] =
      ids_.try_emplace(std::string(value), static_cast<std::uint32_t>(values_.size()));
  if (fresh) values_.push_back(&it->first);
  return it->second;
}

// "2019-03-05T10:00" gives "2019-03". The result is a view into the timestamp and must not outlive
// it.
std::string_view month_of(const std::optional<std::string>& timestamp) {
  if (!timestamp || timestamp->size() < 7 || (*timestamp)[4] != '-') return {};
  return std::string_view(*timestamp).substr(0, 7);
}

EventFacts::EventFacts(const EventArray& events) {
  const std::size_t n = events.size();
  sender_.reserve(n);
  direction_.reserve(n);
  mailbox_.reserve(n);
  month_.reserve(n);
  recipient_offsets_.reserve(n + 1);
  // Event e's recipients lie between offsets e and e + 1, hence the leading 0. Events with 2, 0
  // and 3 recipients give 0, 2, 2, 5.
  recipient_offsets_.push_back(0);
  // Most addresses recur, so the lower-casing is done once per distinct stored spelling.
  std::unordered_map<std::string_view, std::uint32_t> seen;
  auto address = [&](std::string_view raw) {
    if (const auto it = seen.find(raw); it != seen.end()) return it->second;
    const std::uint32_t id = addresses_.intern(unicode::lower(unicode::trim(raw)));
    // The id equals the list's size only when the address is new, so a second spelling of a known
    // address adds no domain. An empty domain is stored as kNone, which keeps the list parallel to
    // the addresses.
    if (id != kNone && id == address_domain_.size())
      address_domain_.push_back(domains_.intern(api::domain_of(addresses_.value(id))));
    seen.emplace(raw, id);
    return id;
  };
  for (const EventRecord& e : events) {
    sender_.push_back(address(e.sender.address ? std::string_view(*e.sender.address) : ""));
    for (const auto* list : {&e.to, &e.cc})
      for (const RecipientRecord& r : *list)
        if (const std::uint32_t id = address(r.address); id != kNone) recipients_.push_back(id);
    recipient_offsets_.push_back(static_cast<std::uint32_t>(recipients_.size()));
    direction_.push_back(directions_.intern(e.direction));
    mailbox_.push_back(mailboxes_.intern(e.source_mailbox));
    month_.push_back(months_.intern(month_of(e.timestamp)));
  }
}

EventSet passing_events(const EventArray& events, const EventFacts& facts, const ThreadFilters& f) {
  // Each filter decided once per distinct value, then looked up per event.
  auto per_value = [](const EventFacts::Pool& pool, auto&& keep) {
    std::vector<char> out(pool.size());
    for (std::uint32_t id = 0; id < pool.size(); ++id) out[id] = keep(pool.value(id));
    return out;
  };
  const auto from = per_value(facts.addresses(), [&](std::string_view a) {
    return f.from.empty() || address_matches(a, f.from);
  });
  const auto to = per_value(facts.addresses(), [&](std::string_view a) {
    return !f.to.empty() && address_matches(a, f.to);
  });
  const auto mailbox = per_value(facts.mailboxes(), [&](std::string_view m) {
    // Only the stored side is normalized here, so f.mailbox must arrive trimmed and lower-cased.
    return unicode::lower(unicode::trim(m)) == f.mailbox;
  });
  const bool timed = !f.since.empty() || !f.until.empty();

  EventSet set(events.size());
  for (std::uint32_t i = 0; i < events.size(); ++i) {
    const EventRecord& e = events[i];
    if (!f.direction.empty() && e.direction != f.direction) continue;
    if (!f.mailbox.empty()) {
      const std::uint32_t m = facts.mailbox(i);
      if (m == EventFacts::kNone || !mailbox[m]) continue;
    }
    if (timed) {
      const std::string_view t = e.timestamp ? std::string_view(*e.timestamp) : std::string_view();
      // An event without a timestamp fails as soon as either bound is set.
      if (t.empty()) continue;
      if (!f.since.empty() && t < std::string_view(f.since)) continue;
      // Times compare as text, and only over the length of the bound, so a partial bound includes
      // its whole period: until "2019-03" keeps "2019-03-31T23:00", which is cut to "2019-03"
      // first.
      if (!f.until.empty() && t.substr(0, f.until.size()) > std::string_view(f.until)) continue;
    }
    if (!f.from.empty()) {
      const std::uint32_t s = facts.sender(i);
      if (s == EventFacts::kNone || !from[s]) continue;
    }
    if (!f.to.empty()) {
      bool any = false;
      for (std::uint32_t r : facts.recipients(i)) any = any || to[r];
      if (!any) continue;
    }
    set.insert(i);
  }
  return set;
}

const EventFacts& LoadedData::event_facts() const {
  // Threads that ask at the same time wait for a single build. The returned reference is good for
  // as long as this LoadedData lives.
  std::call_once(facts_once_, [this] { facts_ = std::make_shared<const EventFacts>(*events); });
  return *facts_;
}

}  // namespace kivrel::api
