/*
 * Inverts the loaded mail once, from threads with their messages to addresses with their threads,
 * so that looking up a contact becomes a list access. The constructor numbers the addresses
 * through the book and fills one list per number; ListedContactIndex then answers from those lists
 * and goes back to the load for timestamps and roots. The result is cached in one slot keyed by
 * the event array and the people object, both compared by pointer. This relies on people_of
 * returning the same object while nothing has changed.
 */
#include "api/report/report_addresses.h"

#include <algorithm>
#include <mutex>

#include "api/frame/api_context.h"
#include "api/loading/loaded_data.h"
#include "api/report/people_cache.h"

namespace kivrel::api {

namespace {

// One entry is enough, as for the people: one load is current at a time.
struct AddressesCache {
  std::mutex mutex;
  std::weak_ptr<const EventArray> events;
  // Held strongly, so its address cannot be reused by a newer People while it serves as the key.
  std::shared_ptr<const People> people;
  std::shared_ptr<const ReportAddresses> addresses;
};

class ListedContactIndex : public ContactIndex {
 public:
  ListedContactIndex(std::shared_ptr<const LoadedData> data,
                     std::shared_ptr<const ReportAddresses> addresses)
      : data_(std::move(data)), addresses_(std::move(addresses)) {}

  std::vector<std::size_t> entries_with_participant(std::string_view address) const override {
    const AddressBook::Id id = addresses_->book.find(address);
    // An address the book does not know yields an empty list; the size test keeps the access below
    // within bounds.
    if (id == AddressBook::kNone || id >= addresses_->entries.size()) return {};
    const auto& listed = addresses_->entries[id];
    return {listed.begin(), listed.end()};
  }

  std::string_view last_timestamp(std::size_t entry) const override {
    return data_->search_index.entry(entry).last_timestamp;
  }

  std::shared_ptr<const ThreadNode> find_root(std::size_t entry) const override {
    const ThreadNode* root = data_->search_index.entry(entry).root;
    // The lookup goes by email id, so a root without one cannot be resolved and gives null.
    if (!root || !root->email_id) return nullptr;
    return data_->builder->get_thread_by_id(*root->email_id);
  }

 private:
  std::shared_ptr<const LoadedData> data_;
  std::shared_ptr<const ReportAddresses> addresses_;
};

}  // namespace

// `people` is declared before `book` and therefore initialised first; swapping the members would
// hand the book an unset pointer.
ReportAddresses::ReportAddresses(const LoadedData& data, std::shared_ptr<const People> people_in)
    : people(std::move(people_in)), book(*data.events, people.get()) {
  const ThreadSearchIndex& index = data.search_index;
  const EventArray& events = *data.events;
  entries.resize(book.size());
  std::vector<AddressBook::Id> here;
  for (std::size_t i = 0; i < index.size(); ++i) {
    here.clear();
    for (const std::uint32_t e : index.thread_events(i)) {
      const auto all = book.all(events[e]);
      here.insert(here.end(), all.begin(), all.end());
    }
    // A thread usually repeats its participants, so the numbers are made unique before use: [4, 2,
    // 4] becomes [2, 4], and the thread is appended once to lists 2 and 4. As i only grows, each
    // list comes out in ascending index order.
    std::sort(here.begin(), here.end());
    here.erase(std::unique(here.begin(), here.end()), here.end());
    for (const AddressBook::Id a : here) entries[a].push_back(static_cast<std::uint32_t>(i));
  }
  for (auto& list : entries) list.shrink_to_fit();
}

std::shared_ptr<const ReportAddresses> report_addresses_of(const ApiContext& ctx,
                                                           const LoadedData& data) {
  static AddressesCache cache;
  std::shared_ptr<const People> people = people_of(ctx, data);
  {
    std::lock_guard lock(cache.mutex);
    if (cache.addresses && cache.events.lock() == data.events && cache.people == people)
      return cache.addresses;
  }
  // Built outside the lock; requests that miss together each build their own copy, and the last
  // one stored serves later calls.
  auto addresses = std::make_shared<const ReportAddresses>(data, people);
  std::lock_guard lock(cache.mutex);
  cache.events = data.events;
  cache.people = std::move(people);
  cache.addresses = addresses;
  return addresses;
}

std::unique_ptr<ContactIndex> make_listed_contact_index(
    std::shared_ptr<const LoadedData> data, std::shared_ptr<const ReportAddresses> addresses) {
  if (!data || !data->builder || !addresses) return nullptr;
  return std::make_unique<ListedContactIndex>(std::move(data), std::move(addresses));
}

}  // namespace kivrel::api
