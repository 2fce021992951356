#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/search/event_set.h"
#include "api/search/search_index.h"
#include "thread_builder/thread_builder.h"

namespace kivrel {
class People;
}

namespace httplib {
struct Request;
}

namespace kivrel::api {

// The optional parameter syntax=extended asks for the terms below; without it a query means
// what it always meant.
bool extended_syntax(const httplib::Request& req);

// One term of a search written in the search box's own words: a word or a quoted phrase,
// optionally bound to a field (from:, to:, subject:) and optionally excluded (-word); or two
// people (between:ann,ben), `words` naming one and `with` the other; or has:gaps, the messages
// that name a message the mailbox lacks.
struct QueryTerm {
  enum class Field { kAny, kFrom, kTo, kSubject, kBetween, kHasGaps };
  Field field = Field::kAny;
  std::vector<std::string> words;  // folded; several for a phrase, in order
  bool exclude = false;
  std::vector<std::string> with = {};  // between: the second person's words

  bool operator==(const QueryTerm&) const = default;
};
// The terms in the order written; OR and parentheses, where they are operators, are left out.
std::vector<QueryTerm> parse_query_terms(std::string_view q);

// The whole query as written: terms joined by the implicit AND and by OR (only an upper-case OR
// between two terms; it binds tighter than AND), grouped by parentheses (only when they pair
// up; otherwise they are part of the words, as they always were), a group excluded by a leading
// minus. Nested groups of the same kind are merged and single-member groups dropped, so a query
// without OR and without a left-out group of several terms is an AND of terms, exactly those
// parse_query_terms gives.
struct QueryNode {
  enum class Kind { kTerm, kAnd, kOr };
  Kind kind = Kind::kAnd;
  QueryTerm term;        // kTerm
  bool exclude = false;  // a term (as term.exclude) or a group left out
  std::vector<QueryNode> children;

  bool operator==(const QueryNode&) const = default;
};
QueryNode parse_query(std::string_view q);

// The events one term matches, before any exclusion. With `people`, each side of between: is
// also every other address of the person it names; has:gaps matches `gap_events` (none when not
// given or not sized).
EventSet term_events(const ThreadSearchIndex& index, const EventArray& events,
                     const QueryTerm& term, const People* people = nullptr,
                     const EventSet* gap_events = nullptr);

// The events a query selects, as thread search needs them: one set per term that must match
// (a thread is listed when each of them occurs in one of its messages), the events an excluded
// term removes, and the events that match everything.
//
// A query with OR or groups is decided by its expression instead (`required` and `excluded` are
// then empty): for a thread, a term holds when one of its messages matches it, an excluded one
// when none does; `all` holds the messages for which the expression holds on the message alone.
struct QueryMatch {
  struct Expr {
    QueryNode::Kind kind = QueryNode::Kind::kTerm;
    bool exclude = false;
    EventSet events;  // kTerm
    std::vector<Expr> children;
  };

  std::vector<EventSet> required;
  EventSet excluded;  // sized only when a term excludes
  EventSet all;       // every required set (every event when none), minus the excluded events
  std::shared_ptr<const Expr> expr;  // only for a query with OR or groups
  bool expr_positive = false;        // some term of `expr` is not left out
  bool has_terms() const { return !required.empty() || excluded.sized() || expr; }
  // Whether the listed threads carry their matching messages: some term is not left out.
  bool lists_matches() const { return expr ? expr_positive : !required.empty(); }
  // Whether the thread of `index` at position t is listed.
  bool thread_selected(const ThreadSearchIndex& index, std::size_t t) const;
};

// Plain: the query's tokens as substrings of the search text, nothing else. Extended: the terms
// above, accents folded.
QueryMatch match_query(const ThreadSearchIndex& index, const EventArray& events, std::string_view q,
                       bool extended, const People* people = nullptr,
                       const EventSet* gap_events = nullptr);

// Whether the query's between: terms need the people of the mail (only then are they worked out).
bool query_names_people(std::string_view q);

}  // namespace kivrel::api
