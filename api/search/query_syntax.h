#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/search/event_set.h"
#include "api/search/search_index.h"
#include "thread_builder/thread_builder.h"

namespace httplib {
struct Request;
}

namespace kivrel::api {

// The optional parameter syntax=extended asks for the terms below; without it a query means
// what it always meant.
bool extended_syntax(const httplib::Request& req);

// One term of a search written in the search box's own words: a word or a quoted phrase,
// optionally bound to a field (from:, to:, subject:) and optionally excluded (-word).
struct QueryTerm {
  enum class Field { kAny, kFrom, kTo, kSubject };
  Field field = Field::kAny;
  std::vector<std::string> words;  // folded; several for a phrase, in order
  bool exclude = false;

  bool operator==(const QueryTerm&) const = default;
};
std::vector<QueryTerm> parse_query_terms(std::string_view q);

// The events a query selects, as thread search needs them: one set per term that must match
// (a thread is listed when each of them occurs in one of its messages), the events an excluded
// term removes, and the events that match everything.
struct QueryMatch {
  std::vector<EventSet> required;
  EventSet excluded;  // sized only when a term excludes
  EventSet all;       // every required set (every event when none), minus the excluded events
  bool has_terms() const { return !required.empty() || excluded.sized(); }
};

// Plain: the query's tokens as substrings of the search text, nothing else. Extended: the terms
// above, accents folded.
QueryMatch match_query(const ThreadSearchIndex& index, const EventArray& events, std::string_view q,
                       bool extended);

}  // namespace kivrel::api
