#pragma once

// The mailbox owner's dealings with one contact: threads, month-by-month volume, the contact's
// role per thread, who else shows up alongside, what the threads are about and which documents
// went back and forth. Pure computations over the loaded threads; the query server supplies the
// index, the owner's address, the coverage block and the clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reports/address_book.h"
#include "reports/people.h"
#include "reports/report_thread.h"
#include "thread_builder/thread_node.h"

namespace kivrel {

// The thread search index of one load as the contact report reads it.
class ContactIndex {
 public:
  virtual ~ContactIndex() = default;
  // Entries, in index order (latest activity first), whose participants (the lower-cased,
  // trimmed addresses of every sender and To, Cc and Bcc recipient) include `address`.
  virtual std::vector<std::size_t> entries_with_participant(std::string_view address) const = 0;
  // The entry's latest timestamp text; empty when it has none.
  virtual std::string_view last_timestamp(std::size_t entry) const = 0;
  // The root of the entry's thread, looked up by its id; null when none is found.
  virtual std::shared_ptr<const ThreadNode> find_root(std::size_t entry) const = 0;
};

// Lower-cased, trimmed.
std::string contact_key(std::string_view email);

// The contact's threads: the entries whose latest activity is on or after the cut-off date (or
// that have no timestamp) and that have the contact among their participants, in index order.
// Empty for a null index or an empty address.
std::vector<std::shared_ptr<const ThreadNode>> _get_contact_threads(
    std::string_view email, std::int64_t days, const ContactIndex* index,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    const People* people = nullptr);

// The operations below take the contact as contact_key gives it and its threads in the order
// _get_contact_threads returns them. With `people`, the contact is every address of its person
// (People::addresses_of_person) and the other parties count as people. `book` holds the
// threads' addresses under the same people (made over the threads when not given).

// "{name} <{email}>" from the first record naming the contact with a real name (senders
// first, then To, then Cc, message by message); else the address.
std::string _get_contact_display_name(std::string_view email, std::span<const ReportThread> threads,
                                      const People* people = nullptr,
                                      const AddressBook* book = nullptr);
// One row per month with a count: sent by the contact, or received with the contact in To/Cc.
nlohmann::ordered_json _build_frequency_trend(std::string_view email,
                                              std::span<const ReportThread> threads,
                                              const People* people = nullptr,
                                              const AddressBook* book = nullptr);
// One row per thread, oldest first, with the contact's role by its share of the messages sent.
nlohmann::ordered_json _build_thread_history(std::string_view email,
                                             std::span<const ReportThread> threads,
                                             const People* people = nullptr,
                                             const AddressBook* book = nullptr);
// Addresses other than the contact and the owner that occur in two or more of the threads.
nlohmann::ordered_json _build_shared_counterparties(std::string_view email,
                                                    std::span<const ReportThread> threads,
                                                    std::string_view primary_mailbox,
                                                    const People* people = nullptr,
                                                    const AddressBook* book = nullptr);
// The 15 most frequent words of three or more letters in the root subjects.
nlohmann::ordered_json _build_subject_clusters(std::span<const ReportThread> threads);
// Document attachments the contact sent or received, each file (name, size) once, oldest first.
nlohmann::ordered_json _build_contact_document_exchange(std::string_view email,
                                                        std::span<const ReportThread> threads,
                                                        const People* people = nullptr,
                                                        const AddressBook* book = nullptr);

// The whole report. `coverage` is the coverage block; `generated_at` the local time text. With
// `people`, a contact of several addresses lists them in `addresses`, and a report without a
// known owner carries `ownerNotice`. With `history_text`, a report with threads holds null for
// its thread history, which is written there as compact JSON text instead: a busy contact's
// report is mostly history, which an answer then copies instead of building it as a value.
nlohmann::ordered_json build_relationship_report(
    std::string_view email, std::span<const ReportThread> threads, std::string_view primary_mailbox,
    nlohmann::ordered_json coverage, std::string generated_at, const People* people = nullptr,
    const AddressBook* book = nullptr, std::string* history_text = nullptr);

}  // namespace kivrel
