/*
 * Answers two search requests with JSON counts: threads per sender, recipient, domain, direction,
 * mailbox and month, and messages per month. Both handlers first read the filters, giving up if
 * there are none to use, then take the loaded data and match the query against its search index.
 * The thread counts go through one counter per facet, fed thread by thread with the events that
 * pass the filters. The month counts skip the threads and go over single events, either those the
 * query matched or the whole array.
 */
#include "api/search/search_facets.h"

#include <httplib.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "api/frame/api_context.h"
#include "api/frame/json_reply.h"
#include "api/loading/snapshot_loader.h"
#include "api/report/people_cache.h"
#include "api/search/event_facts.h"
#include "api/search/query_syntax.h"
#include "api/search/text_functions.h"
#include "api/search/thread_filters.h"
#include "foundation/unicode_text.h"

namespace kivrel::api {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kTopValues = 15;

// Counts threads per value of one pool: a value seen several times in one thread counts once.
class FacetCounter {
 public:
  // Both vectors get one element per pool value here, so an id passed to add must be kNone or
  // below pool.size(). The pool is held by reference and must outlive the counter.
  explicit FacetCounter(const EventFacts::Pool& pool)
      : pool_(pool), n_(pool.size()), last_thread_(pool.size(), kNoThread) {}
  void add(std::uint32_t id, std::uint32_t thread) {
    // Remembering just the last thread per value is enough because the caller finishes one thread
    // before it starts the next. Ids 3, 3, 5 in thread 7 count value 3 once; id 3 in thread 9 then
    // makes it 2. Interleaved threads would be counted again at each return.
    if (id == EventFacts::kNone || last_thread_[id] == thread) return;
    last_thread_[id] = thread;
    ++n_[id];
  }
  // The most frequent values first (ties by value), at most `limit`; 0 keeps all, by value.
  Json top(std::size_t limit) const {
    std::vector<std::pair<std::string_view, std::size_t>> v;
    for (std::uint32_t id = 0; id < n_.size(); ++id)
      if (n_[id]) v.emplace_back(pool_.value(id), n_[id]);
    if (limit) {
      const auto first = [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
      };
      // Only the first `keep` places get sorted; what follows them is in no particular order and
      // is cut off by the resize.
      const std::size_t keep = std::min(limit, v.size());
      std::partial_sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(keep), v.end(), first);
      v.resize(keep);
    } else {
      // Pairs compare by their first member, so this orders by value and not by count.
      std::sort(v.begin(), v.end());
    }
    Json out = Json::array();
    for (const auto& [value, n] : v) out.push_back(Json{{"value", value}, {"count", n}});
    return out;
  }

 private:
  static constexpr std::uint32_t kNoThread = UINT32_MAX;
  const EventFacts::Pool& pool_;
  std::vector<std::size_t> n_;
  std::vector<std::uint32_t> last_thread_;
};

}  // namespace

void thread_facets(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto filters = read_thread_filters(req, res);
  // Without filters the handler ends at once and leaves the response as read_thread_filters left
  // it.
  if (!filters) return;
  const std::string q = query_of(req);
  Json body;
  body["query"] = q;
  // With nothing loaded the reply is still well formed, but `facets` is an empty object without
  // the per-field arrays.
  if (!load_data_if_exists(ctx)) {
    body["threadCount"] = 0;
    body["facets"] = Json::object();
    reply_json(res, json_text(body));
    return;
  }
  const auto data = ctx.data();
  const EventArray& events = *data->events;
  const ThreadSearchIndex& index = data->search_index;
  const auto tokens = unicode::words(q);
  // A query without words skips both the matching and the lookup of people. The pointer from
  // query_people is used just within this statement, since its holder may end with it.
  const QueryMatch match =
      tokens.empty() ? QueryMatch()
                     : match_query(index, events, q, extended_syntax(req),
                                   query_people(ctx, *data, req).get(), &data->gap_events);
  const bool narrowed = filters->narrows();
  const EventFacts& facts = data->event_facts();
  // The empty set stands in when nothing narrows; the loop below tests `narrowed` first and then
  // does not consult it.
  const EventSet passing = narrowed ? passing_events(events, facts, *filters) : EventSet();

  FacetCounter from(facts.addresses()), from_domain(facts.domains()), to(facts.addresses()),
      to_domain(facts.domains()), direction(facts.directions()), mailbox(facts.mailboxes()),
      month(facts.months());
  std::size_t threads = 0;
  std::vector<std::uint32_t> kept;
  // The counters need each thread's events together, which this loop gives them; the order of the
  // threads does not change the totals.
  for (std::uint32_t t : index.newest_first()) {
    if (!match.thread_selected(index, t)) continue;
    kept.clear();
    // The query is decided on the whole thread and the filters on each message, so different
    // messages of a thread may satisfy the two. Facets are taken from the messages that pass the
    // filters, and a thread left with none is not counted.
    for (std::uint32_t e : index.thread_events(t))
      if (!narrowed || passing.contains(e)) kept.push_back(e);
    if (kept.empty()) continue;
    ++threads;
    for (std::uint32_t i : kept) {
      // The sender is tested here, although add skips kNone too, because the id is also used to
      // look up its domain.
      if (const std::uint32_t s = facts.sender(i); s != EventFacts::kNone) {
        from.add(s, t);
        from_domain.add(facts.domain_of_address(s), t);
      }
      for (std::uint32_t r : facts.recipients(i)) {
        to.add(r, t);
        to_domain.add(facts.domain_of_address(r), t);
      }
      direction.add(facts.direction(i), t);
      mailbox.add(facts.mailbox(i), t);
      month.add(facts.month(i), t);
    }
  }
  body["threadCount"] = threads;
  Json facets;
  facets["from"] = from.top(kTopValues);
  facets["fromDomain"] = from_domain.top(kTopValues);
  facets["to"] = to.top(kTopValues);
  facets["toDomain"] = to_domain.top(kTopValues);
  facets["direction"] = direction.top(kTopValues);
  facets["mailbox"] = mailbox.top(kTopValues);
  // Months are not cut to the top values: limit 0 keeps each one that occurs, in order of value.
  facets["month"] = month.top(0);
  body["facets"] = std::move(facets);
  reply_json(res, json_text(body));
}

void timeline_months(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto filters = read_thread_filters(req, res);
  if (!filters) return;
  const auto data = ctx.data();  // like the timeline itself: whatever is loaded
  const EventArray& events = *data->events;
  const std::string q = query_of(req);
  const auto tokens = unicode::words(q);
  std::map<std::string_view, std::size_t> months;
  std::size_t total = 0, undated = 0;
  // Every event that passes adds to the total and to either `undated` or one month, so
  // messageCount equals undated plus the sum of the months.
  auto count = [&](std::uint32_t i) {
    const EventRecord& e = events[i];
    if (filters->narrows() && !event_passes(e, *filters)) return;
    ++total;
    // The map holds views as keys, so the text behind them must stay alive until the list is
    // written below.
    const std::string_view m = month_of(e.timestamp);
    if (m.empty())
      ++undated;
    else
      ++months[m];
  };
  // The matches are positions in the event array, so the index is used only when it covers as many
  // events as the array holds. If not, a query with words counts nothing and the reply has a
  // messageCount of 0.
  const bool indexed = data->search_index.event_count() == events.size();
  const QueryMatch m = tokens.empty() || !indexed
                           ? QueryMatch()
                           : match_query(data->search_index, events, q, extended_syntax(req),
                                         query_people(ctx, *data, req).get(), &data->gap_events);
  if (m.has_terms()) {
    // Uses the messages that satisfy the query on their own, unlike the facets, which go by whole
    // threads.
    m.all.for_each(count);
  } else if (tokens.empty() || (indexed && extended_syntax(req))) {
    // No query, or one whose words were all quotes and blanks: every message, as the list.
    for (std::size_t i = 0; i < events.size(); ++i) count(static_cast<std::uint32_t>(i));
  }
  Json body;
  body["query"] = q;
  body["messageCount"] = total;
  body["undated"] = undated;
  Json list = Json::array();
  // The map iterates in ascending key order, so the list needs no sorting.
  for (const auto& [m, n] : months) list.push_back(Json{{"month", m}, {"count", n}});
  body["months"] = std::move(list);
  reply_json(res, json_text(body));
}

}  // namespace kivrel::api
