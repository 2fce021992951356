#include "indexer/control_numbers.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_set>

namespace kivrel::indexer {

StoredEvidence stored_evidence(const StoredEvent& event) {
  StoredEvidence out;
  if (event.record) {
    out.control_number = event.record->control_number;
    out.sha256 = event.record->sha256;
    return out;
  }
  // Texts hold their quotes escaped, so a quoted key followed by ": " is a key. The event's
  // own keys follow "source_mailbox" (an attachment's "sha256" comes before it).
  const std::string_view text = event.text;
  const std::size_t tail = text.rfind("\"source_mailbox\": ");
  if (tail == std::string_view::npos) return out;
  const std::string_view rest = text.substr(tail);
  constexpr std::string_view kSha = "\"sha256\": \"";
  if (const std::size_t at = rest.find(kSha); at != std::string_view::npos) {
    const std::string_view hex = rest.substr(at + kSha.size(), 64);
    if (hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string_view::npos)
      out.sha256 = std::string(hex);
  }
  constexpr std::string_view kNumber = "\"control_number\": ";
  if (const std::size_t at = rest.find(kNumber); at != std::string_view::npos) {
    const char* p = rest.data() + at + kNumber.size();
    std::int64_t n = 0;
    const auto r = std::from_chars(p, rest.data() + rest.size(), n);
    if (r.ec == std::errc()) out.control_number = n;
  }
  return out;
}

void ControlNumbers::learn(const config::Json& metadata, const std::vector<StoredEvent>& events,
                           bool match_messages) {
  bool have_next = false;
  if (metadata.is_object()) {
    const auto it = metadata.find(kNextControlNumberKey);
    if (it != metadata.end() && it->is_number_integer()) {
      next_ = std::max(next_, it->get<std::int64_t>());
      have_next = true;
    }
  }
  if (have_next && !match_messages) return;
  for (const StoredEvent& e : events) {
    const StoredEvidence ev = stored_evidence(e);
    if (!ev.control_number) continue;
    // A snapshot written by an earlier version may have lost the metadata's number.
    next_ = std::max(next_, *ev.control_number + 1);
    if (!match_messages) continue;
    if (e.has_id) by_id_.emplace(std::string(e.id), *ev.control_number);
    if (ev.sha256) by_sha256_.emplace(*ev.sha256, *ev.control_number);
  }
}

void ControlNumbers::assign(std::vector<EventRecord>& events) {
  std::unordered_set<std::int64_t> given;
  // The same id first: a message another of this run's messages has the bytes of must not
  // take its number.
  for (EventRecord& e : events) {
    if (e.control_number || !e.id) continue;
    const auto it = by_id_.find(*e.id);
    if (it != by_id_.end() && given.insert(it->second).second) e.control_number = it->second;
  }
  for (EventRecord& e : events) {
    if (e.control_number || !e.sha256) continue;
    auto [from, to] = by_sha256_.equal_range(*e.sha256);
    for (auto it = from; it != to; ++it) {
      if (given.insert(it->second).second) {
        e.control_number = it->second;
        break;
      }
    }
  }
  for (EventRecord& e : events) {
    if (!e.control_number) e.control_number = next_++;
  }
}

}  // namespace kivrel::indexer
