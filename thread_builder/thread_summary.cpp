// The thread summary record, its participants and dates, and the cache form of a forest.

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "foundation/local_time.h"
#include "foundation/unicode_text.h"
#include "thread_builder/json_object.h"
#include "thread_builder/thread_builder.h"
#include "thread_builder/thread_forest.h"

namespace kivrel {

using nlohmann::ordered_json;
using thread_forest::non_empty;
using thread_forest::walk;

namespace {

// The day of a message's timestamp, when it has one that parses.
void add_message_date(const ThreadNode& n, std::vector<std::string>& dates) {
  // Messages without a usable timestamp add nothing, so there may be fewer dates than messages.
  if (!non_empty(n.timestamp)) return;
  // The Z is dropped, not applied: "2024-05-01T23:30:00Z" reaches the parser as
  // "2024-05-01T23:30:00".
  std::string_view t = *n.timestamp;
  while (t.ends_with('Z')) t.remove_suffix(1);
  const auto parsed = parse_iso_timestamp(t);
  if (!parsed) return;
  char buf[16];
  // Zero padding makes the text sort in date order, which the callers' plain string sort relies
  // on. Two messages of one day give two equal entries.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", parsed->year, parsed->month, parsed->day);
  dates.emplace_back(buf);
}

// The summary's participants, gathered message by message in walk order.
class ParticipantCollector {
 public:
  void add(const EventRecord& e) {
    add_party(e.sender.name, e.sender.address);
    for (const auto* list : {&e.to, &e.cc, &e.bcc})
      for (const RecipientRecord& r : *list) add_party(r.name, r.address);
  }

  // Leaves the collector spent, hence callable only on an rvalue. Addresses come out sorted and
  // without duplicates, while names keep the order in which they were first met.
  ThreadBuilder::ThreadParticipants take() && {
    std::sort(out_.addresses.begin(), out_.addresses.end());
    out_.addresses.erase(std::unique(out_.addresses.begin(), out_.addresses.end()),
                         out_.addresses.end());
    return std::move(out_);
  }

 private:
  // Records the address in lower case and keeps, for each address, the longest display name seen.
  // Parties without an address are dropped even when they have a name.
  void add_party(const std::optional<std::string>& name,
                 const std::optional<std::string>& address) {
    if (!address || address->empty()) return;
    buffer_.clear();
    unicode::lower_append(*address, buffer_);
    // A view into buffer_, valid until the next call clears it, so whatever is kept below is
    // copied. The name is folded into a second buffer to leave this one intact.
    const std::string_view key = unicode::trim(buffer_);
    // A blank address is no participant (it would show as an empty entry).
    if (key.empty()) return;
    out_.addresses.emplace_back(key);
    const std::string_view trimmed = name ? unicode::trim(*name) : std::string_view();
    if (trimmed.empty()) return;
    folded_.clear();
    unicode::lower_append(trimmed, folded_);
    // A name that only repeats the address or its part before the @ tells nothing new: "Anna" is
    // skipped when that part is "anna". Without an @, find gives npos and substr yields the whole
    // key.
    if (folded_ == key || folded_ == key.substr(0, key.find('@'))) return;
    auto at = name_of_.find(key);
    if (at == name_of_.end()) {
      // Holds an index, not a pointer, since names may reallocate as it grows. The held length
      // starts at 0, so the name that created the entry goes through the same comparison as later
      // ones.
      at = name_of_.emplace(std::string(key), std::pair{out_.names.size(), std::size_t{0}}).first;
      out_.names.emplace_back(key, std::string());
    }
    auto& [entry, held_length] = at->second;
    // A text of n bytes has at most n characters: only a longer one can hold more.
    if (trimmed.size() <= held_length) return;
    // With a 4-character name held, "Jörg" passes the test above with its 5 bytes but has only 4
    // characters, so the earlier name stays.
    const std::size_t length = unicode::length(trimmed);
    if (length > held_length) out_.names[entry].second = trimmed, held_length = length;
  }

  // Together with equal_to<> this lets find take a string_view without building a string for each
  // party.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  ThreadBuilder::ThreadParticipants out_;
  // address -> entry in `names`, and the held name's length in characters
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>, TextHash, std::equal_to<>>
      name_of_;
  std::string buffer_, folded_;
};

}  // namespace

std::string ThreadBuilder::_get_thread_latest_timestamp(const ThreadNode& root) {
  return std::string(thread_forest::latest_timestamp(root));
}

std::string_view ThreadBuilder::_thread_latest_timestamp_view(const ThreadNode& root) {
  return thread_forest::latest_timestamp(root);
}

// Uses the same collector as get_thread_summary, so both report the same participants for a
// thread.
ThreadBuilder::ThreadParticipants ThreadBuilder::_summary_participants(const ThreadNode& root) {
  ParticipantCollector participants;
  walk(root, [&](const ThreadNode& n) { participants.add(*n.event); });
  return std::move(participants).take();
}

ordered_json ThreadBuilder::get_thread_summary(const ThreadNode& root) {
  std::size_t count = 0;
  ParticipantCollector participant_collector;
  bool has_attachments = false;
  std::unordered_map<std::string, std::size_t> file_of;     // name -> entry in `files`
  std::vector<std::pair<std::string, ordered_json>> files;  // name, carrying message
  // Compared as text, starting from the root's own timestamp; stays a view into the event records
  // until the summary copies it.
  std::string_view latest = thread_forest::text_or_empty(root.timestamp);
  const auto add = [&](const ThreadNode& n) {
    ++count;
    const EventRecord& e = *n.event;
    participant_collector.add(e);
    if (non_empty(n.timestamp) && *n.timestamp > latest) latest = *n.timestamp;
    if (!e.attachments.empty()) has_attachments = true;
    for (const AttachmentRecord& a : e.attachments) {
      if (a.filename.empty()) continue;
      const auto [at, inserted] = file_of.try_emplace(a.filename, files.size());
      if (inserted) files.emplace_back(a.filename, nullptr);
      // The last message in walk order that carries a file name wins, while the name keeps its
      // first position. With a.pdf in messages 1 and 3 and b.pdf in 2, the names are a.pdf, b.pdf
      // and a.pdf maps to message 3.
      files[at->second].second = n.email_id ? ordered_json(std::string(*n.email_id)) : nullptr;
    }
  };
  // One walk gathers everything; the root's dates, cached for every caller, are gathered on it
  // too when this is the first to ask for them.
  bool walked = false;
  // Concurrent callers wait here until the cache is filled, so it can be read below without a
  // lock.
  std::call_once(root.dates_once_, [&] {
    if (root._message_dates_cache) return;
    std::vector<std::string> dates;
    walk(root, [&](const ThreadNode& n) {
      add(n);
      add_message_date(n, dates);
    });
    // Set only in the call that ran this walk; a caller that found the dates ready still has to
    // gather the rest.
    walked = true;
    std::sort(dates.begin(), dates.end());
    root._message_dates_cache = std::move(dates);
  });
  // Just one of the two walks may feed add, or messages would be counted twice.
  if (!walked) walk(root, add);
  auto [participants, names] = std::move(participant_collector).take();

  ordered_json participant_list = ordered_json::array();
  for (std::string& a : participants) participant_list.push_back(std::move(a));
  JsonObject participant_map(names.size());
  for (auto& [address, name] : names) participant_map.add(std::move(address), std::move(name));
  ordered_json attachment_names = ordered_json::array();
  JsonObject attachment_email_map(files.size());
  for (auto& [name, email] : files) {
    // The name is copied here before the next line moves it away.
    attachment_names.push_back(name);
    attachment_email_map.add(std::move(name), std::move(email));
  }

  // firstTimestamp is null when the root has no timestamp, whereas lastTimestamp is a string in
  // either case. The dates are copied, as the cache must stay whole for later callers.
  return JsonObject(11)
      .add("threadId", root.email_id ? ordered_json(std::string(*root.email_id)) : nullptr)
      .add("subject", std::string(root.subject))
      .add("messageCount", count)
      .add("participants", std::move(participant_list))
      .add("participantMap", participant_map.done())
      .add("hasAttachments", has_attachments)
      .add("attachmentNames", std::move(attachment_names))
      .add("attachmentEmailMap", attachment_email_map.done())
      .add("firstTimestamp", root.timestamp ? ordered_json(std::string(*root.timestamp)) : nullptr)
      .add("lastTimestamp", std::string(latest))
      .add("messageDates", *root._message_dates_cache)
      .done();
}

// Shares its once flag with get_thread_summary: whichever runs first on a root fills the cache for
// both. The reference stays valid as long as the root does.
const std::vector<std::string>& ThreadBuilder::_collect_message_dates(const ThreadNode& root) {
  std::call_once(root.dates_once_, [&root] {
    if (!root._message_dates_cache) root._message_dates_cache = dates_of(root);
  });
  return *root._message_dates_cache;
}

// Walks the thread on every call and leaves the cache alone; _collect_message_dates is the cached
// way in.
std::vector<std::string> ThreadBuilder::dates_of(const ThreadNode& root) {
  std::vector<std::string> dates;
  walk(root, [&](const ThreadNode& n) { add_message_date(n, dates); });
  std::sort(dates.begin(), dates.end());
  return dates;
}

ordered_json ThreadBuilder::serialize_threads_for_cache(std::span<const ThreadNode* const> roots) {
  ordered_json threads = ordered_json::array();
  // Pointers are dereferenced unchecked, so none may be null. Each thread is stored twice over, as
  // its summary and as the full tree; no roots give an empty array and a count of 0.
  for (const ThreadNode* root : roots)
    threads.push_back({{"summary", get_thread_summary(*root)}, {"tree", root->to_dict(true)}});
  return ordered_json{{"cache_version", "1.0"},
                      {"created_at", now_local_timestamp()},
                      {"thread_count", roots.size()},
                      {"threads", std::move(threads)}};
}

}  // namespace kivrel
