/*
 * Finds a contact's threads by scanning the loaded mail at the time of the question, without lists
 * prepared beforehand. The word index first narrows the events, then an exact comparison of the
 * participants confirms them, and a thread counts once one of its events passes. The entry numbers
 * returned are the ones the timestamp and root lookups accept.
 */
#include "api/search/contact_index.h"

#include <algorithm>

#include "foundation/unicode_text.h"
#include "reports/report_thread.h"

namespace kivrel::api {

namespace {

// Only the stored side is normalised here, so `address` must already be in the form address_key
// produces, or nothing will match.
bool has_participant(const EventRecord& e, std::string_view address) {
  if (e.sender.address && address_key(std::string_view(*e.sender.address)) == address) return true;
  for (const auto* list : {&e.to, &e.cc, &e.bcc})
    for (const RecipientRecord& r : *list)
      if (address_key(r.address) == address) return true;
  return false;
}

bool has_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // decode_at reports the length of the character it read, so the loop steps over whole UTF-8
    // characters and also notices white space outside ASCII.
    std::size_t len = 0;
    if (unicode::is_space(unicode::decode_at(text, i, len))) return true;
    i += len;
  }
  return false;
}

class LoadedContactIndex : public ContactIndex {
 public:
  explicit LoadedContactIndex(std::shared_ptr<const LoadedData> data) : data_(std::move(data)) {}

  std::vector<std::size_t> entries_with_participant(std::string_view address) const override {
    const ThreadSearchIndex& index = data_->search_index;
    const EventArray& events = *data_->events;
    // The search text holds every address lower-cased, so the contact's events are among
    // those whose text contains it. An address with white space inside is no single word of
    // the text; then every thread is a candidate.
    const bool word = !address.empty() && !has_space(address);
    const EventSet candidates = word ? index.events_containing(address) : EventSet();
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < index.size(); ++i) {
      const auto members = index.thread_events(i);
      const bool found = std::any_of(members.begin(), members.end(), [&](std::uint32_t e) {
        // The set lookup goes first to spare most events the costlier address comparison; without
        // a usable word it is skipped and has_participant alone decides.
        return (!word || candidates.contains(e)) && has_participant(events[e], address);
      });
      if (found) out.push_back(i);
    }
    return out;
  }

  std::string_view last_timestamp(std::size_t entry) const override {
    return data_->search_index.entry(entry).last_timestamp;
  }

  std::shared_ptr<const ThreadNode> find_root(std::size_t entry) const override {
    const ThreadNode* root = data_->search_index.entry(entry).root;
    if (!root || !root->email_id) return nullptr;
    return data_->builder->get_thread_by_id(*root->email_id);
  }

 private:
  std::shared_ptr<const LoadedData> data_;
};

}  // namespace

std::unique_ptr<ContactIndex> make_contact_index(std::shared_ptr<const LoadedData> data) {
  // Without a builder no root could be looked up, so no index is made and the caller gets null.
  if (!data || !data->builder) return nullptr;
  return std::make_unique<LoadedContactIndex>(std::move(data));
}

}  // namespace kivrel::api
