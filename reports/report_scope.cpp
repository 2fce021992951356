/*
 * Decides which threads and messages a report covers and who counts as the mailbox owner. The
 * owner's address from the configuration is what _is_outbound and _get_open_items compare senders
 * with; an empty one means nothing is outbound and no item is open. _compute_event_span supplies
 * the span that the coverage block is built from, while _scope_threads_for_brief picks threads
 * from an index by date, words and domain. The functions share no state, and addresses are trimmed
 * and lower-cased before the owner comparison.
 */
#include "reports/report_scope.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <unordered_set>

#include "foundation/unicode_text.h"
#include "reports/message_flattening.h"
#include "reports/people.h"
#include "reports/report_time.h"

namespace kivrel {

using nlohmann::ordered_json;

namespace {

std::string normalised_address(std::string_view address) {
  return unicode::lower(unicode::trim(address));
}

// A missing key and a value that is not a string both give the empty string, so callers need only
// one test.
std::string text_of(const ordered_json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t micros_since_epoch(ReportClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The last message's moment for the open-item rule: its clock time read as UTC.
std::optional<std::int64_t> clock_time_as_utc(std::string_view text) {
  const auto parsed = parse_report_timestamp(text);
  if (!parsed) return std::nullopt;
  return parsed->clock_us;
}

// `messages` must not be empty, since the last one is read unconditionally; _get_open_items
// ensures this through its minimum size.
ordered_json open_item(const ThreadNode& root, const ordered_json& messages,
                       std::int64_t days_since) {
  const ordered_json& last = messages.back();
  ordered_json to = ordered_json::array();
  if (const auto it = last.find("to"); it != last.end() && it->is_array()) {
    for (const ordered_json& r : *it) {
      if (!r.is_object()) continue;
      std::string label = text_of(r, "name");
      // A recipient without a name shows its address; one with neither still takes its place in
      // the list as an empty text.
      if (label.empty()) label = text_of(r, "address");
      to.push_back(std::move(label));
    }
  }
  // The participant count is the number of different sender addresses, ignoring case. People who
  // only received mail are not in it, and a sender without an address adds nothing.
  std::unordered_set<std::string> senders;
  for (const ordered_json& m : messages) {
    const auto s = m.find("sender");
    if (s == m.end() || !s->is_object()) continue;
    std::string address = unicode::lower(text_of(*s, "address"));
    if (!address.empty()) senders.insert(std::move(address));
  }
  const std::string subject(root.subject);
  ordered_json item = ordered_json::object();
  item["threadId"] = root.get_thread_id();
  item["subject"] = subject.empty() ? std::string("(no subject)") : subject;
  item["lastOutboundAt"] = text_of(last, "timestamp");
  item["lastOutboundPreview"] = text_of(last, "bodyPreview");
  item["lastOutboundTo"] = std::move(to);
  item["participantCount"] = senders.size();
  item["messageCount"] = messages.size();
  item["daysSinceLastOutbound"] = days_since;
  return item;
}

}  // namespace

// Returns the address trimmed and lower-cased, or an empty string when the configuration has no
// usable one, which the callers treat as "no owner known".
std::string _get_primary_mailbox(const config::ConfigStore& store) {
  try {
    const config::Json cfg = store.load();
    const auto mailbox = cfg.find("mailbox");
    if (mailbox == cfg.end() || !mailbox->is_object()) return {};
    // The owner's address where the user or the indexer gave one, else the store's name.
    for (const char* key : {"owner_address", "account_name"}) {
      const auto name = mailbox->find(key);
      if (name == mailbox->end() || !name->is_string()) continue;
      std::string owner = normalised_address(name->get_ref<const std::string&>());
      // A value of blanks only is empty after trimming, so the next key gets its turn.
      if (!owner.empty()) return owner;
    }
    return {};
  } catch (...) {
    // An unreadable configuration means no owner is known; no message counts as outbound.
    return {};
  }
}

bool _is_outbound(const ordered_json& message, std::string_view primary_mailbox) {
  const std::string owner = normalised_address(primary_mailbox);
  // Without the empty-owner test, a message whose sender has no address would equal an unknown
  // owner and count as outbound.
  if (owner.empty() || !message.is_object()) return false;
  const auto sender = message.find("sender");
  if (sender == message.end() || !sender->is_object()) return false;
  return normalised_address(text_of(*sender, "address")) == owner;
}

ordered_json _get_open_items(std::span<const ThreadNode* const> roots,
                             std::string_view primary_mailbox, int max_age_days,
                             int min_prior_messages, ReportClock::time_point now,
                             const People* people) {
  const std::string owner = normalised_address(primary_mailbox);
  // The owner's other forms (a gateway form, the bare name of old Sent mail) send as the owner.
  const auto sent_by_owner = [&](std::string_view address) {
    // The person lookup is used only when `people` was made for this same owner; otherwise the
    // plain address comparison decides.
    if (people && people->owner() == owner) return people->is_owner(address);
    return normalised_address(address) == owner;
  };
  ordered_json items = ordered_json::array();
  if (owner.empty()) return items;
  const std::int64_t now_us = micros_since_epoch(now);
  // Widened to 64 bits before multiplying: a single day is already 86,400,000,000 microseconds,
  // more than 32 bits hold.
  const std::int64_t cutoff_us = now_us - std::int64_t{max_age_days} * kMicrosPerDay;
  // The prior messages plus the last one: a minimum of 2 needs 3 messages. Negative minimums count
  // as 0, so `needed` is at least 1 and the back() calls below never meet an empty thread.
  const std::size_t needed = static_cast<std::size_t>(std::max(0, min_prior_messages)) + 1;

  struct Found {
    std::int64_t days;
    ordered_json item;
  };
  std::vector<Found> found;
  for (const ThreadNode* root : roots) {
    if (!root) continue;
    // Most threads fail on their last sender or their size; those are decided from the typed
    // events, and only the rest are flattened (which gives the same order and values).
    const auto events = chronological_events(*root);
    if (events.size() < needed) continue;
    const EventRecord& last_event = *events.back();
    if (!last_event.sender.address || !sent_by_owner(*last_event.sender.address)) continue;
    if (!last_event.timestamp) continue;
    const auto moment = clock_time_as_utc(*last_event.timestamp);
    // A message exactly at the cut-off still counts. One whose time cannot be parsed has no age,
    // so its thread is left out.
    if (!moment || *moment < cutoff_us) continue;

    const ordered_json messages = _flatten_thread_messages(*root);
    // The size and the sender are tested again on the flattened messages, because the item is
    // built from these and not from the typed events.
    if (messages.size() < needed) continue;
    if (const auto sender = messages.back().find("sender");
        sender == messages.back().end() || !sender->is_object() ||
        !sent_by_owner(text_of(*sender, "address")))
      continue;
    // A last message after `now` (a clock ahead, or a report counted from an earlier day) has
    // waited no time yet, never a negative one.
    const std::int64_t days = std::max<std::int64_t>(0, floor_div(now_us - *moment, kMicrosPerDay));
    found.push_back({days, open_item(*root, messages, days)});
  }
  // Longest waiting first; threads with equal days keep the order of `roots`, which an unstable
  // sort would not promise.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.days > b.days; });
  for (Found& f : found) items.push_back(std::move(f.item));
  return items;
}

// Compares the stored texts without parsing them, so the result follows time as far as the texts
// share one layout and zone. Events without a timestamp are skipped, and with none left both ends
// stay unset.
EventSpan _compute_event_span(const EventArray& events) {
  EventSpan span;
  for (const EventRecord& e : events) {
    if (!e.timestamp || e.timestamp->empty()) continue;
    const std::string& t = *e.timestamp;
    if (!span.earliest || t < *span.earliest) span.earliest = t;
    if (!span.latest || t > *span.latest) span.latest = t;
  }
  return span;
}

ordered_json _get_index_coverage_disclosure(const ordered_json& export_metadata,
                                            const EventSpan& span) noexcept {
  try {
    ordered_json block = ordered_json::object();
    // Metadata that is not an object takes the same path as a missing key, and `indexedAt` becomes
    // null.
    const auto export_time =
        export_metadata.is_object() ? export_metadata.find("export_time") : export_metadata.end();
    block["indexedAt"] = export_time != export_metadata.end() && export_time->is_string()
                             ? *export_time
                             : ordered_json(nullptr);
    if (!span.earliest || !span.latest) {
      block["earliestEvent"] = nullptr;
      block["latestEvent"] = nullptr;
      block["indexMonths"] = nullptr;
      return block;
    }
    block["earliestEvent"] = *span.earliest;
    block["latestEvent"] = *span.latest;
    const auto days = whole_days_between(*span.earliest, *span.latest);
    // Ends that cannot be turned into days leave only the month count null; their texts are still
    // reported.
    if (!days) {
      block["indexMonths"] = nullptr;
    } else {
      // Half-way values go to the even neighbour: 45 days are 2 months, 75 days too.
      const auto months =
          static_cast<std::int64_t>(std::nearbyint(static_cast<double>(*days) / 30.0));
      // A span of 10 days rounds to 0 months, so the floor of 1 keeps an index that has dated
      // events from showing none.
      block["indexMonths"] = std::max<std::int64_t>(1, months);
    }
    return block;
  } catch (...) {
    return ordered_json{{"indexedAt", nullptr},
                        {"earliestEvent", nullptr},
                        {"latestEvent", nullptr},
                        {"indexMonths", nullptr}};
  }
}

// Returns the roots in index order. Without query words and without a domain, the date alone
// decides; a null index gives an empty list.
std::vector<std::shared_ptr<const ThreadNode>> _scope_threads_for_brief(
    std::string_view q, std::string_view domain, int days, const ScopeIndex* index,
    ReportClock::time_point now) {
  std::vector<std::shared_ptr<const ThreadNode>> roots;
  if (!index) return roots;
  const std::vector<std::string> tokens = unicode::words(q);
  std::string wanted_domain = unicode::lower(unicode::trim(domain));
  // Leading @ signs are dropped, so "@example.com" and "example.com" ask for the same domain. A
  // text of nothing but @ becomes empty and sets no domain filter.
  wanted_domain.erase(0, wanted_domain.find_first_not_of('@'));
  const std::string cutoff = cutoff_date_text(days, now);

  std::function<bool(std::size_t)> text_match;
  // The matcher is made once for the whole loop. It stays empty without query words, and calling
  // an empty std::function throws, hence the token test before each call.
  if (!tokens.empty()) text_match = index->text_matcher(tokens);
  for (std::size_t i = 0; i < index->size(); ++i) {
    const std::string_view last = index->last_timestamp(i);
    // Only the date part is compared, so activity at any hour of the cut-off day is kept, as are
    // entries without a timestamp.
    if (!last.empty() && last.substr(0, 10) < cutoff) continue;
    bool take = true;
    if (!tokens.empty() || !wanted_domain.empty()) {
      // With both a query and a domain, either one suffices.
      take = (!tokens.empty() && text_match(i)) ||
             (!wanted_domain.empty() && index->has_participant_in_domain(i, wanted_domain));
    }
    if (!take) continue;
    // An entry whose root cannot be found is dropped, so the result holds no null pointers.
    if (auto root = index->find_root(index->thread_id(i))) roots.push_back(std::move(root));
  }
  return roots;
}

}  // namespace kivrel
