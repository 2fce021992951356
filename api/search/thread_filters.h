#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "api/search/event_set.h"
#include "thread_builder/thread_builder.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

// Optional narrowing of the thread list, the facets and the month counts. Every field empty
// means no narrowing, and the answers are then exactly those without these parameters.
struct ThreadFilters {
  std::string from;        // sender: an address ("ann@acme.com") or a domain ("acme.com")
  std::string to;          // a To or CC recipient, the same forms
  std::string since;       // first day or time (local timestamp text, compared as text)
  std::string until;       // last day or time, inclusive at the precision given
  std::string direction;   // "in" or "out"
  std::string mailbox;     // the event's source mailbox
  std::size_t offset = 0;  // entries of the sorted list to skip (thread list only)

  bool narrows() const {
    return !from.empty() || !to.empty() || !since.empty() || !until.empty() || !direction.empty() ||
           !mailbox.empty();
  }
};

// Reads the optional parameters; on a malformed one answers 422 (the framework's form for a bad
// query parameter) and returns nothing.
std::optional<ThreadFilters> read_thread_filters(const httplib::Request& req,
                                                 httplib::Response& res);

// True when `address` is `wanted` (an address) or lies in it (a domain or one of its subdomains).
// Both sides are compared trimmed and lower-cased.
bool address_matches(std::string_view address, std::string_view wanted);

bool event_passes(const EventRecord& e, const ThreadFilters& f);

// "ann@acme.com" -> "acme.com"; "" without an "@".
std::string_view domain_of(std::string_view address);

}  // namespace kivrel::api
