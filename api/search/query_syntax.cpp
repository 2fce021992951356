#include "api/search/query_syntax.h"

#include <httplib.h>

#include <unordered_map>

#include "api/search/search_index.h"
#include "api/search/text_functions.h"
#include "foundation/unicode_text.h"

namespace kivrel::api {

namespace {

std::string_view prefix_field(std::string_view word, QueryTerm::Field& field) {
  static constexpr std::pair<std::string_view, QueryTerm::Field> kFields[] = {
      {"from:", QueryTerm::Field::kFrom},
      {"to:", QueryTerm::Field::kTo},
      {"subject:", QueryTerm::Field::kSubject}};
  for (const auto& [name, f] : kFields) {
    if (word.size() > name.size() && word.starts_with(name)) {
      field = f;
      return word.substr(name.size());
    }
  }
  return word;
}

std::string_view text_of(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}

// The folded words of one field of an event, single blanks between them, into `out`. The
// whole message is the search text's pieces in its order (subject, people, attachment names,
// body), each lowered straight into one buffer.
void field_words(const EventRecord& e, QueryTerm::Field field, std::string& out) {
  out.clear();
  thread_local std::string lowered;
  lowered.clear();
  auto add = [&](std::string_view s) {
    if (!s.empty()) (lowered += ' '), unicode::lower_append(s, lowered);
  };
  auto people = [&](const auto& lists) {
    for (const auto* list : lists)
      for (const RecipientRecord& r : *list) add(r.name), add(r.address);
  };
  const std::vector<RecipientRecord>* recipients[] = {&e.to, &e.cc, &e.bcc};
  if (field == QueryTerm::Field::kSubject || field == QueryTerm::Field::kAny) add(e.subject);
  if (field == QueryTerm::Field::kFrom || field == QueryTerm::Field::kAny) {
    add(text_of(e.sender.name));
    add(text_of(e.sender.address));
  }
  if (field == QueryTerm::Field::kTo || field == QueryTerm::Field::kAny) people(recipients);
  if (field == QueryTerm::Field::kAny) {
    for (const AttachmentRecord& a : e.attachments) add(a.filename);
    add(text_of(e.body_snippet));
  }
  unicode::fold_lowered_append(lowered, out, true);
}

// Whether one folded word occurs in a field, remembered per distinct stored text (names,
// addresses and subjects recur from message to message).
class WordInPieces {
 public:
  explicit WordInPieces(std::string_view word) : word_(word) {}
  bool in_field(const EventRecord& e, QueryTerm::Field field) {
    switch (field) {
      case QueryTerm::Field::kFrom:
        return in(text_of(e.sender.name)) || in(text_of(e.sender.address));
      case QueryTerm::Field::kTo:
        for (const auto* list : {&e.to, &e.cc, &e.bcc})
          for (const RecipientRecord& r : *list)
            if (in(r.name) || in(r.address)) return true;
        return false;
      case QueryTerm::Field::kSubject:
        return in(e.subject);
      case QueryTerm::Field::kAny:
        break;
    }
    std::string text;
    field_words(e, field, text);
    return text.find(word_) != std::string::npos;
  }

 private:
  // `piece` views an event's stored text, which outlives the search.
  bool in(std::string_view piece) {
    if (piece.empty()) return false;
    const auto [it, fresh] = seen_.try_emplace(piece, false);
    if (fresh) {
      folded_.clear();
      unicode::fold_lowered_append(unicode::lower(piece), folded_, true);
      it->second = folded_.find(word_) != std::string::npos;
    }
    return it->second;
  }
  std::string_view word_;
  std::string folded_;
  std::unordered_map<std::string_view, bool> seen_;
};

}  // namespace

bool extended_syntax(const httplib::Request& req) {
  return req.has_param("syntax") && req.get_param_value("syntax") == "extended";
}

std::vector<QueryTerm> parse_query_terms(std::string_view q) {
  std::vector<QueryTerm> terms;
  std::size_t i = 0;
  while (i < q.size()) {
    if (const std::size_t w = unicode::space_length_at(q, i)) {
      i += w;
      continue;
    }
    std::size_t end = i;
    while (end < q.size() && !unicode::space_length_at(q, end)) {
      if (q[end] == '"') {
        // A quote runs to the closing quote, blanks included; an unclosed one to the end.
        const std::size_t close = q.find('"', end + 1);
        end = close == std::string_view::npos ? q.size() : close + 1;
      } else {
        ++end;
      }
    }
    std::string_view word = q.substr(i, end - i);
    i = end;
    QueryTerm term;
    if (word.size() > 1 && word.front() == '-') {
      term.exclude = true;
      word.remove_prefix(1);
    }
    const std::string lowered = unicode::lower(word);
    std::string_view body = prefix_field(lowered, term.field);
    std::string unquoted(body);
    std::erase(unquoted, '"');
    for (std::string& t : unicode::words(unicode::fold(unquoted)))
      term.words.push_back(std::move(t));
    if (!term.words.empty()) terms.push_back(std::move(term));
  }
  return terms;
}

QueryMatch match_query(const ThreadSearchIndex& index, const EventArray& events, std::string_view q,
                       bool extended) {
  QueryMatch m;
  if (!extended) {
    m.required = index.events_per_token(unicode::words(q));
  } else {
    for (const QueryTerm& term : parse_query_terms(q)) {
      EventSet set = index.events_containing_folded(term.words.front());
      for (std::size_t k = 1; k < term.words.size(); ++k)
        set.intersect(index.events_containing_folded(term.words[k]));
      // The index only knows that each word occurs somewhere; order and field are checked on
      // the events it found.
      if (term.words.size() > 1 || term.field != QueryTerm::Field::kAny) {
        std::string phrase;
        for (const std::string& w : term.words) (phrase += phrase.empty() ? "" : " ") += w;
        EventSet checked(index.event_count());
        if (term.words.size() == 1) {
          // One word lies within one name or address: each distinct one is folded once.
          WordInPieces word(phrase);
          set.for_each([&](std::uint32_t e) {
            if (e < events.size() && word.in_field(events[e], term.field)) checked.insert(e);
          });
        } else {
          std::string text;
          set.for_each([&](std::uint32_t e) {
            if (e >= events.size()) return;
            field_words(events[e], term.field, text);
            if (text.find(phrase) != std::string::npos) checked.insert(e);
          });
        }
        set = std::move(checked);
      }
      if (!term.exclude) {
        m.required.push_back(std::move(set));
      } else if (!m.excluded.sized()) {
        m.excluded = std::move(set);
      } else {
        m.excluded.unite(set);
      }
    }
  }
  if (!m.required.empty()) {
    m.all = m.required.front();
    for (std::size_t k = 1; k < m.required.size(); ++k) m.all.intersect(m.required[k]);
  } else if (m.excluded.sized()) {
    // Only exclusions: every message but the excluded ones.
    m.all = EventSet(index.event_count());
    for (std::uint32_t e = 0; e < index.event_count(); ++e) m.all.insert(e);
  }
  if (m.excluded.sized()) m.all.subtract(m.excluded);
  return m;
}

}  // namespace kivrel::api
