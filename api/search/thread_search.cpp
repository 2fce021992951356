/*
 * Answers the HTTP requests that search threads, open one thread, list messages by date and list
 * attached files, each as a JSON reply. Request parameters become filters and query words; these
 * turn into sets of event positions, which are then grouped, sorted, cut to a page and written
 * out. The positions index the event array of the data object a handler takes from the context at
 * its start, so sets, index and events have to come from that same object. The timeline and the
 * attachment list share one selection step, while the thread search tests whole threads and writes
 * its reply as text. Optional parts of a reply hang on request flags that count as set when their
 * value is 1.
 */
#include "api/search/thread_search.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "api/frame/api_context.h"
#include "api/frame/json_reply.h"
#include "api/loading/snapshot_loader.h"
#include "api/report/people_cache.h"
#include "api/search/duplicate_groups.h"
#include "api/search/event_facts.h"
#include "api/search/query_syntax.h"
#include "api/search/text_functions.h"
#include "api/search/thread_filters.h"
#include "api/search/thread_gaps_view.h"
#include "api/search/thread_links.h"
#include "foundation/error_codes.h"
#include "foundation/logging.h"
#include "foundation/unicode_text.h"
#include "storage/event_json.h"

namespace kivrel::api {

namespace {

using Json = nlohmann::ordered_json;

// Upper bounds for one reply, applied after the offset: threads in a search, and messages on a
// timeline page.
constexpr std::size_t kMaxThreads = 1000;
constexpr std::size_t kMaxTimeline = 200;

// The events the query selects; none without a query (or without terms in it).
EventSet matching_events(const LoadedData& data, const httplib::Request& req,
                         const std::vector<std::string>& tokens, const People* people) {
  // An empty set that still has the size of the event array, unlike a default-constructed one;
  // attachments_lens tells the two apart with sized().
  if (tokens.empty()) return EventSet(data.events->size());
  QueryMatch m = match_query(data.search_index, *data.events, query_of(req), extended_syntax(req),
                             people, &data.gap_events);
  return m.has_terms() ? std::move(m.all) : EventSet(data.events->size());
}

// The events the timeline and the lens show: those of the query that pass the filters. Without
// a query they are those of the filters alone, and none without either.
EventSet selected_events(const LoadedData& data, const httplib::Request& req,
                         const std::vector<std::string>& tokens, const ThreadFilters& filters,
                         const People* people) {
  if (!filters.narrows()) return matching_events(data, req, tokens, people);
  EventSet passing = passing_events(*data.events, data.event_facts(), filters);
  // Query and filters must hold for the same message here, whereas search_threads tests them
  // separately per thread.
  if (!tokens.empty()) passing.intersect(matching_events(data, req, tokens, people));
  return passing;
}

// The query's words that name files: positive words of terms bound to no field. Phrases count
// word by word, since a file name rarely holds the blank between them.
std::vector<std::string> file_words(const httplib::Request& req) {
  const std::string q = query_of(req);
  // In the plain syntax there are no fields or exclusions, so each word of the query may name a
  // file.
  if (!extended_syntax(req)) return unicode::words(q);
  std::vector<std::string> out;
  for (const QueryTerm& t : parse_query_terms(q))
    if (!t.exclude && t.field == QueryTerm::Field::kAny)
      out.insert(out.end(), t.words.begin(), t.words.end());
  return out;
}

// The attachment list in the form replies use. A verbatim record gives back what was stored under
// the key, which may be missing or of another type, so callers check is_array() before walking it.
Json stored_or_typed_attachments(const EventRecord& e) {
  if (e.is_verbatim()) {
    const Json stored = event_to_json(e);
    const auto it = stored.find("attachments");
    return it == stored.end() ? Json() : *it;
  }
  Json list = Json::array();
  for (const AttachmentRecord& a : e.attachments) {
    Json item;
    item["filename"] = a.filename;
    item["size"] = a.size ? Json(*a.size) : Json();
    list.push_back(std::move(item));
  }
  return list;
}

// Reads a size that may be stored as a number or as text, so that 1200 and "1200" land in the same
// group. Fractions are cut off (10.9 gives 10), and text must be digits with at most one sign: "12
// KB" gives no size.
std::optional<std::int64_t> size_as_integer(const Json& size) {
  if (size.is_number_integer()) return size.get<std::int64_t>();
  if (size.is_number_float()) return static_cast<std::int64_t>(size.get<double>());
  if (size.is_string()) {
    const std::string s = size.get<std::string>();
    std::string_view t = unicode::trim(s);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    // The digit check comes first because stoll would accept a numeric prefix and read "12 KB" as
    // 12.
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return {};
    try {
      // The untrimmed text is parsed so that the sign taken off above still counts: "-7" gives -7.
      // Digits too long for the type make stoll throw, which ends as no size.
      return std::stoll(s);
    } catch (...) {
      return {};
    }
  }
  return {};
}

// Adds each message's stored text to the node records of `tree` (built from `root`).
void add_body_snippets(const ThreadNode& root, Json& tree) {
  // Each pair holds a node and the record made from it. An explicit stack keeps long reply chains
  // from using up the call stack.
  std::vector<std::pair<const ThreadNode*, Json*>> stack{{&root, &tree}};
  while (!stack.empty()) {
    auto [node, json] = stack.back();
    stack.pop_back();
    const auto& snippet = node->event->body_snippet;
    const auto kids = json->find("children");
    if (kids == json->end()) {
      (*json)["bodySnippet"] = snippet ? Json(*snippet) : Json();
      continue;
    }
    // The new key may move the record's members, which copies them (their keys are const):
    // the subtree is set aside meanwhile, or each level would copy all the levels below it.
    Json children = std::move(*kids);
    (*json)["bodySnippet"] = snippet ? Json(*snippet) : Json();
    // The address is taken after bodySnippet is in place, since adding a key could move the array.
    // From here on the record gets no more keys in this loop, so the child pointers pushed below
    // stay valid.
    Json& placed = (*json)["children"] = std::move(children);
    // Children are paired by position, so the array must still have the node's own order, with
    // nothing inserted.
    for (std::size_t i = 0; i < node->children.size() && i < placed.size(); ++i)
      stack.emplace_back(node->children[i], &placed[i]);
  }
}

// A parameter such as "true" or an empty one leaves the option off.
bool flag(const httplib::Request& req, const char* name) {
  return req.has_param(name) && req.get_param_value(name) == "1";
}

// One decimal place for the log lines: 12.34 becomes "12.3".
std::string ms_text(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", ms);
  return buf;
}

}  // namespace

// Lists threads newest first. The array is put together as text from the summaries and match
// records the index already holds as JSON, so those need no parsing or rebuilding.
void search_threads(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto start = std::chrono::steady_clock::now();
  // Without filters the handler stops and writes nothing more; res was handed to the reader for
  // that case.
  const auto filters = read_thread_filters(req, res);
  if (!filters) return;
  // Has to run before ctx.data() is read. With nothing to load the answer is an empty list rather
  // than an error.
  if (!load_data_if_exists(ctx)) {
    reply_json(res, "[]");
    return;
  }
  const auto data = ctx.data();
  const std::string q = query_of(req);
  // The words just tell whether there is a query at all; the matching below works on the full text
  // q.
  const auto tokens = unicode::words(q);
  const ThreadSearchIndex& index = data->search_index;

  std::string out;
  out.reserve(256 * 1024);
  out.push_back('[');
  std::size_t listed = 0, total_matches = 0;
  // Narrowing keeps a thread when one of its messages passes; its matches are those that pass.
  const bool narrowed = filters->narrows();
  const EventSet passing =
      narrowed ? passing_events(*data->events, data->event_facts(), *filters) : EventSet();
  // Without narrowing the set above is a bare default, so the test must short-circuit before
  // asking it.
  auto passes = [&](std::uint32_t e) { return !narrowed || passing.contains(e); };
  auto thread_passes = [&](std::size_t t) {
    if (!narrowed) return true;
    const auto members = index.thread_events(t);
    return std::any_of(members.begin(), members.end(), passes);
  };
  // Counts down over threads that were selected and pass, not over raw positions: with offset 2
  // and passing threads A, B, C, D the list starts at C.
  std::size_t skip = filters->offset;
  // Without words the default match stands in and decides below which loop runs. The people handle
  // is a temporary that ends with this statement, so its raw pointer serves this call alone.
  const QueryMatch match =
      tokens.empty() ? QueryMatch()
                     : match_query(index, *data->events, q, extended_syntax(req),
                                   query_people(ctx, *data, req).get(), &data->gap_events);
  // Leaves the object open so that more keys can follow: {"a":1} is written as {"a":1 and the loop
  // goes on with ,"matchCount". The summary must therefore end in its brace and hold at least one
  // key, and close_entry has to follow.
  auto open_entry = [&](std::size_t t) {
    if (listed++) out.push_back(',');
    const std::string_view summary = index.summary_json(t);
    out.append(summary.substr(0, summary.size() - 1));  // without its closing brace
  };
  // trees=1: each entry also carries its whole tree with the stored texts, as the thread detail
  // has it, so a listed page exports from this one answer.
  const bool with_trees = flag(req, "trees");
  // gaps=1: each entry also says whether its thread is complete or has missing messages.
  const bool with_gaps = flag(req, "gaps");
  auto close_entry = [&](std::size_t t) {
    if (with_gaps) {
      const ThreadNode* root = index.entry(t).root;
      // A thread without a root, or data without gap information, counts as complete with 0
      // missing.
      const std::size_t n = root && data->gaps ? data->gaps->of_thread(*root).size() : 0;
      out += n ? ",\"status\":\"gaps\"" : ",\"status\":\"complete\"";
      out += ",\"missingCount\":" + std::to_string(n);
    }
    if (with_trees) {
      const ThreadNode* root = index.entry(t).root;
      Json tree = root ? root->to_dict(true) : Json();
      if (root) add_body_snippets(*root, tree);
      out += ",\"tree\":";
      out += json_text(tree);
    }
    out.push_back('}');
  };

  // The match lists no single messages here, so entries carry an empty list, but the thread must
  // still be selected by the query and pass the filters.
  if (!match.lists_matches()) {
    for (std::uint32_t t : index.newest_first()) {
      if (listed == kMaxThreads) break;
      if (!thread_passes(t) || !match.thread_selected(index, t)) continue;
      if (skip) {
        --skip;
        continue;
      }
      open_entry(t);
      out += ",\"matchCount\":0,\"matches\":[]";
      close_entry(t);
    }
  } else {
    const EventSet& all = match.all;
    for (std::uint32_t t : index.newest_first()) {
      if (listed == kMaxThreads) break;
      if (!match.thread_selected(index, t) || !thread_passes(t)) continue;
      if (skip) {
        --skip;
        continue;
      }
      open_entry(t);
      const auto members = index.thread_events(t);
      // Stricter than the thread tests above: if one message meets the query and a different one
      // passes the filters, the thread can be listed with matchCount 0.
      auto hit = [&](std::uint32_t e) { return all.contains(e) && passes(e); };
      const auto count =
          static_cast<std::size_t>(std::count_if(members.begin(), members.end(), hit));
      total_matches += count;
      out += ",\"matchCount\":";
      out += std::to_string(count);
      out += ",\"matches\":[";
      bool first = true;
      for (std::uint32_t e : members) {
        if (!hit(e)) continue;
        if (!first) out.push_back(',');
        first = false;
        // Appended as it is, so the record must be complete JSON text.
        out += index.match_record(e);
      }
      out += ']';
      close_entry(t);
    }
  }
  out += ']';

  // Covers loading, matching and building the text, but not sending it.
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (ctx.logging_enabled) {
    // The activity log takes seconds, the line below milliseconds.
    activity::log_search(q.empty() ? "(all)" : q, static_cast<long long>(listed), ms / 1000.0,
                         *ctx.activity);
  }
  if (tokens.empty()) {
    logging::info("SEARCH: \"(all)\" → " + std::to_string(listed) + " threads (" + ms_text(ms) +
                  "ms)");
  } else {
    logging::info("SEARCH: \"" + q + "\" → " + std::to_string(listed) + " threads, " +
                  std::to_string(total_matches) + " email matches (" + ms_text(ms) + "ms)");
  }
  reply_json(res, std::move(out));
}

// Replies with one thread as a nested tree. It works on the data already present and, unlike the
// search, does not try to load it: without a builder the answer is 503, for an unknown id 404.
void get_thread_detail(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  // The first capture group of the route's pattern.
  std::string thread_id = req.matches[1];
  const auto data = ctx.data();
  if (!data->builder) {
    Json body;
    body["detail"] = emit(SV::THRB_002, ErrorFields::object(), ErrorFields::object(), 503);
    reply_json(res, json_text(body), 503);
    return;
  }
  // whole=1: the thread a message belongs to, from its root, rather than the message's replies.
  if (flag(req, "whole")) {
    // An id that is not found passes through unchanged and meets the 404 below. A root without an
    // id also leaves the requested one in place, so threadId in the reply may differ from the id
    // asked for only when the root has its own.
    if (const ThreadNode* n = data->builder->find_node(thread_id)) {
      while (n->parent) n = n->parent;
      if (n->email_id) thread_id = std::string(*n->email_id);
    }
  }
  const auto root = data->builder->get_thread_by_id(thread_id);
  if (!root) {
    Json body;
    body["detail"] =
        emit(SV::THRB_001, ErrorFields::object(), ErrorFields{{"thread_id", thread_id}}, 404);
    reply_json(res, json_text(body), 404);
    return;
  }
  Json summary = ThreadBuilder::get_thread_summary(*root);
  // Reads the count before parts of the summary are moved into the body.
  if (ctx.logging_enabled) {
    activity::log_thread_view(thread_id, summary["messageCount"].get<long long>(), *ctx.activity);
  }
  Json body;
  body["threadId"] = thread_id;
  body["subject"] = std::string(root->subject);
  body["messageCount"] = summary["messageCount"];
  body["participants"] = std::move(summary["participants"]);
  body["participantMap"] = std::move(summary["participantMap"]);
  body["tree"] = root->to_dict(true);
  // Snippets and links must be added before the gap nodes: both walk the tree and the JSON side by
  // side, by child position, and an inserted node would pair later records with the wrong
  // messages.
  if (flag(req, "snippets")) add_body_snippets(*root, body["tree"]);
  if (flag(req, "links")) add_link_facts(*root, body["tree"]);
  // gaps=1: the missing messages as nodes of their own, where they belong.
  if (flag(req, "gaps"))
    body["missingCount"] =
        data->gaps ? add_gap_nodes(*data->gaps, *data->events, *root, body["tree"]) : 0;
  // duplicates=1: per message its other locations and "same id, different content".
  if (flag(req, "duplicates"))
    body["duplicates"] = duplicate_marks(*duplicate_groups(data), *data->events, *root);
  // The tree nests once per reply: written without recursion.
  reply_json(res, body);
}

// Lists single messages, newest first, one page at a time. A verbatim record supplies its stored
// values, others their typed fields.
void demo_timeline(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto filters = read_thread_filters(req, res);
  if (!filters) return;
  const auto data = ctx.data();
  const auto tokens = unicode::words(query_of(req));
  // With neither words nor filters nothing was asked for, so the list is empty rather than the
  // whole archive.
  if (tokens.empty() && !filters->narrows()) {
    reply_json(res, "[]");
    return;
  }
  const EventArray& events = *data->events;
  std::vector<std::uint32_t> hits;
  selected_events(*data, req, tokens, *filters, query_people(ctx, *data, req).get())
      .for_each([&](std::uint32_t e) { hits.push_back(e); });
  // Runs parallel to hits, so each timestamp is parsed once and not again in every comparison.
  std::vector<std::int64_t> when(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i)
    when[i] = parse_ts(events[hits[i]].timestamp.value_or(""));
  // Sorts indexes into hits and when instead of the entries: times 10, 30, 20 give the order 1, 2,
  // 0. Equal times keep the order of the hits.
  std::vector<std::size_t> order(hits.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return when[a] > when[b]; });
  // offset pages through the sorted list, 200 at a time.
  order.erase(order.begin(),
              order.begin() + static_cast<std::ptrdiff_t>(std::min(filters->offset, order.size())));
  // Cut after the offset was taken off: of 450 hits, offset 400 leaves 50, offset 100 leaves 350
  // and so 200.
  if (order.size() > kMaxTimeline) order.resize(kMaxTimeline);

  Json list = Json::array();
  for (std::size_t i : order) {
    const EventRecord& e = events[hits[i]];
    const Json stored = e.is_verbatim() ? event_to_json(e) : Json();
    // For a verbatim record a missing key gives null; the typed value is not used in its place.
    auto stored_field = [&](const char* key, Json typed) {
      if (!stored.is_object()) return typed;
      const auto it = stored.find(key);
      return it == stored.end() ? Json() : *it;
    };
    Json entry;
    entry["emailId"] = stored_field("id", e.id ? Json(*e.id) : Json());
    entry["subject"] = stored_field("subject", e.subject);
    entry["timestamp"] = stored_field("timestamp", e.timestamp ? Json(*e.timestamp) : Json());
    entry["from"] = e.sender.address.value_or("");
    Json to = Json::array();
    for (const RecipientRecord& r : e.to)
      if (!r.address.empty()) to.push_back(r.address);
    entry["to"] = std::move(to);
    Json attachments = stored_or_typed_attachments(e);
    // Counted before the list is moved into the entry. A stored value that is not an array counts
    // as 0 but is still passed on as it was.
    const std::size_t n = attachments.is_array() ? attachments.size() : 0;
    entry["hasAttachments"] = n > 0;
    entry["attachmentCount"] = n;
    entry["attachments"] = std::move(attachments);
    list.push_back(std::move(entry));
  }
  reply_json(res, json_text(list));
}

// Groups the attachments of the selected messages by file name and size, the group with the latest
// message first. With files=1 it makes two passes: the first finds which query words occur in file
// names, the second keeps the files that contain one of them.
void attachments_lens(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto filters = read_thread_filters(req, res);
  if (!filters) return;
  const auto data = ctx.data();
  const std::string q = query_of(req);
  const auto tokens = unicode::words(q);
  // files=1: only the files the query names (when it names any), each group with the messages
  // that carry its copies.
  const bool files = flag(req, "files");
  // One file name and size, with what was gathered over its copies. The count goes up once per
  // attachment entry, and senders holds repeats until they are removed after the pass.
  struct Group {
    std::string filename;
    std::optional<std::int64_t> size;
    std::optional<std::string> first, last;
    long long count = 0;
    std::vector<std::string> senders;
    std::vector<std::uint32_t> carriers;  // event positions, for files=1
  };
  std::vector<Group> groups;
  std::map<std::pair<std::string, std::optional<std::int64_t>>, std::size_t> by_key;

  const EventArray& events = *data->events;
  // Stays unsized when there are neither words nor filters, which skips both passes and gives an
  // empty list.
  EventSet selected;
  if (!tokens.empty() || filters->narrows())
    selected = selected_events(*data, req, tokens, *filters, query_people(ctx, *data, req).get());
  // The query's words that occur in a file name of the selected messages; with none, every file
  // of those messages is listed.
  std::vector<std::string> naming;
  auto names = [&](const std::string& filename, const std::vector<std::string>& words) {
    const std::string folded = unicode::fold(filename);
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string& w) { return folded.find(w) != std::string::npos; });
  };
  if (files && selected.sized()) {
    std::vector<std::string> words = file_words(req);
    selected.for_each([&](std::uint32_t i) {
      if (words.empty()) return;
      for (const AttachmentRecord& a : events[i].attachments) {
        // A word that occurs in a file name moves to naming and is not looked for again: with
        // "report" and "march", report.pdf moves the first and leaves the second for later files.
        // Erasing invalidates the iterator, so the loop goes on from the one returned.
        for (auto w = words.begin(); w != words.end();) {
          if (unicode::fold(a.filename).find(*w) != std::string::npos) {
            naming.push_back(*w);
            w = words.erase(w);
          } else {
            ++w;
          }
        }
      }
    });
  }

  if (selected.sized()) {
    selected.for_each([&](std::uint32_t i) {
      const EventRecord& e = events[i];
      const Json attachments = stored_or_typed_attachments(e);
      if (!attachments.is_array()) return;
      const std::string sender = e.sender.address.value_or("");
      for (const Json& a : attachments) {
        if (!a.is_object()) continue;
        const auto fn = a.find("filename");
        if (fn == a.end() || !fn->is_string() || fn->get_ref<const std::string&>().empty())
          continue;
        // One matching word is enough. With naming empty the files are not narrowed by name.
        if (!naming.empty() && !names(fn->get_ref<const std::string&>(), naming)) continue;
        const auto sz = a.find("size");
        const auto size = sz == a.end() ? std::optional<std::int64_t>() : size_as_integer(*sz);
        // The name counts exactly as stored, and an unknown size is a key of its own: a.pdf with
        // size 10 and a.pdf without a size form two groups.
        auto key = std::make_pair(fn->get<std::string>(), size);
        // The position offered is the one the new group takes if the key is new; otherwise the
        // existing position comes back. Positions stay valid while the vector grows, where
        // pointers would not.
        auto [it, fresh] = by_key.emplace(key, groups.size());
        if (fresh) groups.push_back({key.first, size, e.timestamp, e.timestamp, 0, {}, {}});
        Group& g = groups[it->second];
        g.senders.push_back(sender);
        if (files) g.carriers.push_back(i);
        ++g.count;
        if (e.timestamp && !e.timestamp->empty()) {
          const std::string& t = *e.timestamp;
          // Timestamps are compared as text here. An empty first value, left by the message that
          // opened the group, gives way to the first non-empty one.
          if (!g.first || g.first->empty() || *g.first > t) g.first = t;
          if (!g.last || g.last->empty() || *g.last < t) g.last = t;
        }
      }
    });
  }
  for (Group& g : groups) {
    // unique removes only neighbours, so the sort must come first. A message without a sender
    // address adds an empty string.
    std::sort(g.senders.begin(), g.senders.end());
    g.senders.erase(std::unique(g.senders.begin(), g.senders.end()), g.senders.end());
  }
  // The groups are ordered by parsed time, in the same way as the timeline, with ties in the order
  // the files were first met.
  std::vector<std::int64_t> when(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) when[i] = parse_ts(groups[i].last.value_or(""));
  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return when[a] > when[b]; });

  Json list = Json::array();
  for (std::size_t i : order) {
    const Group& g = groups[i];
    Json item;
    item["filename"] = g.filename;
    item["size"] = g.size ? Json(*g.size) : Json();
    item["firstTimestamp"] = g.first ? Json(*g.first) : Json();
    item["lastTimestamp"] = g.last ? Json(*g.last) : Json();
    item["messageCount"] = g.count;
    item["senders"] = g.senders;
    if (files) {
      // Newest first, as the groups themselves.
      std::vector<std::uint32_t> carriers = g.carriers;
      // Events are visited one after another, so a message with two copies of the file put its
      // position in twice in a row; unique therefore works before the sort by time.
      carriers.erase(std::unique(carriers.begin(), carriers.end()), carriers.end());
      std::stable_sort(carriers.begin(), carriers.end(), [&](std::uint32_t a, std::uint32_t b) {
        return parse_ts(events[a].timestamp.value_or("")) >
               parse_ts(events[b].timestamp.value_or(""));
      });
      Json carried = Json::array();
      for (std::uint32_t e : carriers) {
        const EventRecord& r = events[e];
        carried.push_back(Json{{"emailId", r.id ? Json(*r.id) : Json()},
                               {"timestamp", r.timestamp ? Json(*r.timestamp) : Json()},
                               {"from", r.sender.address.value_or("")}});
      }
      item["messages"] = std::move(carried);
    }
    list.push_back(std::move(item));
  }
  Json body;
  body["query"] = q;
  // The number of groups, not of copies, taken before the list is moved.
  body["attachmentCount"] = list.size();
  body["attachments"] = std::move(list);
  reply_json(res, json_text(body));
}

}  // namespace kivrel::api
