/*
 * Answers two requests with counts: how many threads hold each sender, recipient, domain,
 * direction, mailbox and month, and how many messages fall in each month. Both read the filters
 * first and return at once if that yields none, then keep the loaded data in a local variable and
 * count over it. The facets walk whole threads and count a value once per thread, while the
 * timeline counts single messages. The timeline's month keys are views into the event timestamps,
 * so the data must stay held until the JSON is built.
 */
#include "api/search_facets.h"

#include <httplib.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "api/api_context.h"
#include "api/json_reply.h"
#include "api/query_syntax.h"
#include "api/snapshot_loader.h"
#include "api/text_functions.h"
#include "api/thread_filters.h"

namespace kivrel::api {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kTopValues = 15;

std::string query_of(const httplib::Request& req) {
  return req.has_param("q") ? req.get_param_value("q") : std::string();
}

// Bytes that are not valid UTF-8 are replaced; nlohmann's strict default would throw on them, and
// a query can hold any bytes.
std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The result is a view into the caller's string, which must outlive it. "2019-05-01T10:00:00"
// gives "2019-05"; a missing or short timestamp, or one without '-' after four characters, gives
// an empty view.
std::string_view month_of(const std::optional<std::string>& ts) {
  if (!ts || ts->size() < 7 || (*ts)[4] != '-') return {};
  return std::string_view(*ts).substr(0, 7);
}

// Counts threads per value: a value seen several times in one thread counts once.
class FacetCounter {
 public:
  void add(std::string_view value, std::size_t thread) {
    if (value.empty()) return;
    // A new entry starts at 0 with last_thread already set to this thread, so `fresh` is what lets
    // the first sighting count.
    auto [it, fresh] = counts_.try_emplace(std::string(value), Count{0, thread});
    // Only the last thread is remembered, so all values of one thread must be added before the
    // next begins: threads 5, 5, 7 count 2, but 5, 7, 5 would count 3.
    if (fresh || it->second.last_thread != thread) {
      ++it->second.n;
      it->second.last_thread = thread;
    }
  }
  // The most frequent values first (ties by value), at most `limit`; 0 keeps all, by value.
  Json top(std::size_t limit) const {
    std::vector<std::pair<std::string_view, std::size_t>> v;
    v.reserve(counts_.size());
    for (const auto& [value, c] : counts_) v.emplace_back(value, c.n);
    if (limit) {
      std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
      });
      if (v.size() > limit) v.resize(limit);
    } else {
      // For "YYYY-MM" values this order is oldest month first.
      std::sort(v.begin(), v.end());
    }
    Json out = Json::array();
    for (const auto& [value, n] : v) out.push_back(Json{{"value", value}, {"count", n}});
    return out;
  }

 private:
  struct Count {
    std::size_t n;
    std::size_t last_thread;
  };
  std::unordered_map<std::string, Count> counts_;
};

}  // namespace

void thread_facets(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto filters = read_thread_filters(req, res);
  if (!filters) return;
  const std::string q = query_of(req);
  Json body;
  body["query"] = q;
  if (!load_data_if_exists(ctx)) {
    body["threadCount"] = 0;
    body["facets"] = Json::object();
    reply_json(res, dump(body));
    return;
  }
  const auto data = ctx.data();
  const EventArray& events = *data->events;
  const ThreadSearchIndex& index = data->search_index;
  const auto tokens = tokenize_query(q);
  const QueryMatch match =
      tokens.empty() ? QueryMatch() : match_query(index, events, q, extended_syntax(req));
  const bool narrowed = filters->narrows();
  const EventSet passing = narrowed ? passing_events(events, *filters) : EventSet();

  FacetCounter from, from_domain, to, to_domain, direction, mailbox, month;
  std::size_t threads = 0;
  std::vector<std::uint32_t> kept;
  for (std::uint32_t t : index.newest_first()) {
    if (!match.required.empty() && !index.thread_matches(t, match.required)) continue;
    kept.clear();
    bool excluded = false;
    for (std::uint32_t e : index.thread_events(t)) {
      // One excluded message drops the whole thread, even if the filters would have left that
      // message out.
      excluded = excluded || (match.excluded.sized() && match.excluded.contains(e));
      if (!narrowed || passing.contains(e)) kept.push_back(e);
    }
    if (kept.empty() || excluded) continue;
    ++threads;
    for (std::uint32_t i : kept) {
      const EventRecord& e = events[i];
      const std::string sender = utf8_lower(trim_whitespace(e.sender.address.value_or("")));
      from.add(sender, t);
      from_domain.add(domain_of(sender), t);
      // To and Cc feed the same counters, so an address found in both counts once for the thread.
      for (const auto* list : {&e.to, &e.cc}) {
        for (const RecipientRecord& r : *list) {
          const std::string a = utf8_lower(trim_whitespace(r.address));
          to.add(a, t);
          to_domain.add(domain_of(a), t);
        }
      }
      direction.add(e.direction, t);
      mailbox.add(e.source_mailbox, t);
      month.add(month_of(e.timestamp), t);
    }
  }
  // Facet counts need not add up to this number: a thread with two senders counts under both.
  body["threadCount"] = threads;
  Json facets;
  facets["from"] = from.top(kTopValues);
  facets["fromDomain"] = from_domain.top(kTopValues);
  facets["to"] = to.top(kTopValues);
  facets["toDomain"] = to_domain.top(kTopValues);
  facets["direction"] = direction.top(kTopValues);
  facets["mailbox"] = mailbox.top(kTopValues);
  facets["month"] = month.top(0);
  body["facets"] = std::move(facets);
  reply_json(res, dump(body));
}

void timeline_months(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto filters = read_thread_filters(req, res);
  if (!filters) return;
  const auto data = ctx.data();  // like the timeline itself: whatever is loaded
  const EventArray& events = *data->events;
  const std::string q = query_of(req);
  const auto tokens = tokenize_query(q);
  std::map<std::string_view, std::size_t> months;
  std::size_t total = 0, undated = 0;
  // Undated messages are in the total too, so messageCount equals undated plus the sum over the
  // months.
  auto count = [&](std::uint32_t i) {
    const EventRecord& e = events[i];
    if (filters->narrows() && !event_passes(e, *filters)) return;
    ++total;
    const std::string_view m = month_of(e.timestamp);
    if (m.empty())
      ++undated;
    else
      ++months[m];
  };
  // A match yields event numbers, which fit only an index built over as many events. Otherwise a
  // query with words counts nothing, rather than every message.
  const bool indexed = data->search_index.event_count() == events.size();
  const QueryMatch m = tokens.empty() || !indexed
                           ? QueryMatch()
                           : match_query(data->search_index, events, q, extended_syntax(req));
  if (m.has_terms()) {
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
  for (const auto& [m, n] : months) list.push_back(Json{{"month", m}, {"count", n}});
  body["months"] = std::move(list);
  reply_json(res, dump(body));
}

}  // namespace kivrel::api
