#pragma once

// The state of an engagement across the threads of a scope: a timeline of them, a register of
// every party with an aggregate role, the documents exchanged as version chains across threads,
// the open items and the coverage of the index. Pure computations over the scoped threads; the
// query server chooses the scope and supplies open items, coverage and the clock.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "reports/address_book.h"
#include "reports/people.h"
#include "reports/report_thread.h"

namespace kivrel {

// Every sender, To and Cc address of the threads with its counts, thread count, first and last
// appearance and its role over all their messages together; most active first.
// With `people`, one row per person: addresses of one person count together under the
// person's main address, and a row of several addresses lists them in `addresses`.
// `book` holds the threads' addresses under the same people (made over the threads when not
// given).
nlohmann::ordered_json _build_party_register(std::span<const ReportThread> threads,
                                             const People* people = nullptr,
                                             const AddressBook* book = nullptr);

// The threads' document version chains joined by grouping key across threads, each file (same
// name ignoring case, same known size) once with the number of threads that sent it; most
// versions first.
nlohmann::ordered_json _build_document_inventory(std::span<const ReportThread> threads);

// One entry per thread, oldest root message first. `open_items` is the array of open items;
// their threads are marked.
nlohmann::ordered_json _build_brief_timeline(std::span<const ReportThread> threads,
                                             const nlohmann::ordered_json& open_items);

struct BriefScope {
  std::string q, domain;
  std::int64_t days = 365;
};

// The timeline as compact JSON text, appended to `out`. `book` (made over the threads when not
// given) numbers their addresses; the people do not change how participants are listed.
void append_brief_timeline(std::string& out, std::span<const ReportThread> threads,
                           const nlohmann::ordered_json& open_items, const People* people = nullptr,
                           const AddressBook* book = nullptr);

// The whole brief over the scoped threads, in scope order. With `people` the party register
// counts people, and a brief without a known owner carries `ownerNotice`. With `timeline_text`
// the timeline, written there as compact JSON text, holds null in the brief: a brief over many
// threads is mostly timeline, which an answer then copies instead of building it as a value.
nlohmann::ordered_json build_project_brief(const BriefScope& scope,
                                           std::span<const ReportThread> threads,
                                           nlohmann::ordered_json open_items,
                                           nlohmann::ordered_json coverage,
                                           std::string generated_at, const People* people = nullptr,
                                           const AddressBook* book = nullptr,
                                           std::string* timeline_text = nullptr);

}  // namespace kivrel
