#pragma once

// The state of an engagement across the threads of a scope: a timeline of them, a register of
// every party with an aggregate role, the documents exchanged as version chains across threads,
// the open items and the coverage of the index. Pure computations over the scoped threads; the
// query server chooses the scope and supplies open items, coverage and the clock.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "reports/people.h"
#include "reports/report_thread.h"

namespace kivrel {

// Every sender, To and Cc address of the threads with its counts, thread count, first and last
// appearance and its role over all their messages together; most active first.
// With `people`, one row per person: addresses of one person count together under the
// person's main address, and a row of several addresses lists them in `addresses`.
nlohmann::ordered_json _build_party_register(std::span<const ReportThread> threads,
                                             const People* people = nullptr);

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

// The whole brief over the scoped threads, in scope order. With `people` the party register
// counts people, and a brief without a known owner carries `ownerNotice`.
nlohmann::ordered_json build_project_brief(const BriefScope& scope,
                                           std::span<const ReportThread> threads,
                                           nlohmann::ordered_json open_items,
                                           nlohmann::ordered_json coverage,
                                           std::string generated_at,
                                           const People* people = nullptr);

}  // namespace kivrel
