#pragma once

// The addresses of the loaded mail as the reports compare them, worked out once per load and
// people: every message's addresses numbered (AddressBook), and for each address the threads
// of the search index that have it among their participants. A contact's report then starts
// from its list instead of comparing every message of the load.

#include <memory>
#include <vector>

#include "reports/address_book.h"
#include "reports/relationship_intelligence.h"

namespace kivrel::api {

struct ApiContext;
struct LoadedData;

struct ReportAddresses {
  std::shared_ptr<const People> people;
  AddressBook book;
  // By address number: the entries of the search index, in index order.
  std::vector<std::vector<std::uint32_t>> entries;

  ReportAddresses(const LoadedData& data, std::shared_ptr<const People> people);
};

// Those of `data` under the people as the configuration gives them now.
std::shared_ptr<const ReportAddresses> report_addresses_of(const ApiContext& ctx,
                                                           const LoadedData& data);

// The contact threads of `data` from the lists of `addresses`. Keeps both alive.
std::unique_ptr<ContactIndex> make_listed_contact_index(
    std::shared_ptr<const LoadedData> data, std::shared_ptr<const ReportAddresses> addresses);

}  // namespace kivrel::api
