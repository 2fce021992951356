#include "api/search/query_syntax.h"

#include <httplib.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>

#include "api/search/search_index.h"
#include "api/search/text_functions.h"
#include "foundation/unicode_text.h"
#include "reports/people.h"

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
      case QueryTerm::Field::kBetween:
      case QueryTerm::Field::kHasGaps:
        break;
    }
    std::string text;
    field_words(e, field, text);
    return text.find(word_) != std::string::npos;
  }
  bool in_person(std::string_view name, std::string_view address) {
    return in(name) || in(address);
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

namespace {

// The query's words, split at white space outside quotes: a quote runs to the closing quote,
// blanks included; an unclosed one to the end.
std::vector<std::string_view> raw_words(std::string_view q) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < q.size()) {
    if (const std::size_t w = unicode::space_length_at(q, i)) {
      i += w;
      continue;
    }
    std::size_t end = i;
    while (end < q.size() && !unicode::space_length_at(q, end)) {
      if (q[end] == '"') {
        const std::size_t close = q.find('"', end + 1);
        end = close == std::string_view::npos ? q.size() : close + 1;
      } else {
        ++end;
      }
    }
    out.push_back(q.substr(i, end - i));
    i = end;
  }
  return out;
}

// between:ann,"ben novak": the two people, each as folded words; nothing unless both are named.
bool between_people(std::string_view body, QueryTerm& term) {
  std::vector<std::string> sides(1);
  bool quoted = false;
  for (char c : body) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      sides.emplace_back();
    } else {
      sides.back().push_back(c);
    }
  }
  if (sides.size() != 2) return false;
  term.words = unicode::words(unicode::fold(sides[0]));
  term.with = unicode::words(unicode::fold(sides[1]));
  return !term.words.empty() && !term.with.empty();
}

// The term one word of the query stands for; nothing for a word of quotes and blanks alone.
std::optional<QueryTerm> term_of_word(std::string_view word) {
  QueryTerm term;
  if (word.size() > 1 && word.front() == '-') {
    term.exclude = true;
    word.remove_prefix(1);
  }
  const std::string lowered = unicode::lower(word);
  if (lowered == "has:gaps") {
    term.field = QueryTerm::Field::kHasGaps;
    term.words = {"gaps"};
    return term;
  }
  static constexpr std::string_view kBetween = "between:";
  if (lowered.size() > kBetween.size() && lowered.starts_with(kBetween)) {
    QueryTerm people = term;
    people.field = QueryTerm::Field::kBetween;
    if (between_people(std::string_view(lowered).substr(kBetween.size()), people)) return people;
  }
  std::string_view body = prefix_field(lowered, term.field);
  std::string unquoted(body);
  std::erase(unquoted, '"');
  for (std::string& t : unicode::words(unicode::fold(unquoted))) term.words.push_back(std::move(t));
  if (term.words.empty()) return std::nullopt;
  return term;
}

// A word, or a parenthesis that groups.
struct Token {
  enum class Kind { kWord, kOpen, kClose };
  Kind kind = Kind::kWord;
  std::string_view word;
  bool exclude = false;  // kOpen: "-("
};

// Parentheses group only at the edges of words: "(a", "-(a", "b)". A closing one that pairs
// with an opening one inside the same word ("f(x)") stays part of it, as does one inside an
// unclosed quote.
std::vector<Token> tokens_of(const std::vector<std::string_view>& words, bool parens) {
  std::vector<Token> out;
  for (std::string_view w : words) {
    if (parens) {
      if (w.starts_with("-(")) {
        out.push_back({Token::Kind::kOpen, {}, true});
        w.remove_prefix(2);
      }
      while (w.starts_with('(')) {
        out.push_back({Token::Kind::kOpen, {}, false});
        w.remove_prefix(1);
      }
    }
    std::size_t closes = 0;
    if (parens && std::count(w.begin(), w.end(), '"') % 2 == 0) {
      std::size_t end = w.size();
      while (end > 0 && w[end - 1] == ')') --end;
      const auto inner = std::count(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(end), '(') -
                         std::count(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(end), ')');
      const std::size_t trailing = w.size() - end;
      closes = trailing - std::min<std::size_t>(trailing, std::max<std::ptrdiff_t>(inner, 0));
    }
    if (w.size() > closes) out.push_back({Token::Kind::kWord, w.substr(0, w.size() - closes)});
    for (std::size_t k = 0; k < closes; ++k) out.push_back({Token::Kind::kClose, {}, false});
  }
  return out;
}

// Groups nested deeper than this are no hand-written query: their parentheses are read as part
// of the words, which keeps every walk over the expression shallow.
constexpr int kMaxGroupDepth = 32;

bool groups_pair_up(const std::vector<Token>& tokens) {
  int depth = 0;
  for (const Token& t : tokens) {
    if (t.kind == Token::Kind::kOpen && ++depth > kMaxGroupDepth) return false;
    if (t.kind == Token::Kind::kClose && --depth < 0) return false;
  }
  return depth == 0;
}

QueryNode term_node(QueryTerm term) {
  QueryNode n;
  n.kind = QueryNode::Kind::kTerm;
  n.exclude = term.exclude;
  n.term = std::move(term);
  return n;
}

// Appends `item` to the members of a group of `kind`, merging a group of the same kind.
void add_member(std::vector<QueryNode>& members, QueryNode item, QueryNode::Kind kind) {
  if (item.kind == kind && !item.exclude) {
    for (QueryNode& c : item.children) members.push_back(std::move(c));
  } else {
    members.push_back(std::move(item));
  }
}

void set_excluded(QueryNode& n, bool exclude) {
  n.exclude = exclude;
  if (n.kind == QueryNode::Kind::kTerm) n.term.exclude = exclude;
}

// One level of parentheses (or the whole query) while it is read.
struct Group {
  bool exclude = false;
  std::vector<QueryNode> members;  // joined by AND
  bool or_pending = false;         // an OR came last: the next member joins the one before

  void add(QueryNode item) {
    if (or_pending && !members.empty()) {
      QueryNode& last = members.back();
      if (last.kind != QueryNode::Kind::kOr || last.exclude) {
        QueryNode alternatives;
        alternatives.kind = QueryNode::Kind::kOr;
        alternatives.children.push_back(std::move(last));
        last = std::move(alternatives);
      }
      add_member(last.children, std::move(item), QueryNode::Kind::kOr);
    } else {
      // Kept whole until the group ends: an OR that follows takes the group as one term.
      members.push_back(std::move(item));
    }
    or_pending = false;
  }
  // The members, groups of AND without a minus merged in.
  std::vector<QueryNode> joined() && {
    std::vector<QueryNode> out;
    for (QueryNode& m : members) add_member(out, std::move(m), QueryNode::Kind::kAnd);
    return out;
  }
  // The group as one member of the one around it; nothing when it holds no term.
  std::optional<QueryNode> close() && {
    members = std::move(*this).joined();
    if (members.empty()) return std::nullopt;
    QueryNode n;
    if (members.size() == 1) {
      n = std::move(members.front());
      set_excluded(n, n.exclude != exclude);
    } else {
      n.kind = QueryNode::Kind::kAnd;
      n.children = std::move(members);
      n.exclude = exclude;
    }
    return n;
  }
};

}  // namespace

QueryNode parse_query(std::string_view q) {
  const auto words = raw_words(q);
  std::vector<Token> tokens = tokens_of(words, true);
  if (!groups_pair_up(tokens)) tokens = tokens_of(words, false);
  std::vector<std::optional<QueryTerm>> terms(tokens.size());
  for (std::size_t k = 0; k < tokens.size(); ++k)
    if (tokens[k].kind == Token::Kind::kWord) terms[k] = term_of_word(tokens[k].word);

  std::vector<Group> open(1);
  bool after_operand = false;  // the last token ended a term or a group
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (t.kind == Token::Kind::kOpen) {
      open.push_back(Group{t.exclude, {}, false});
      after_operand = false;
    } else if (t.kind == Token::Kind::kClose) {
      std::optional<QueryNode> group = std::move(open.back()).close();
      open.pop_back();
      if (group) open.back().add(std::move(*group));
      after_operand = group.has_value();
    } else if (t.word == "OR" && after_operand && k + 1 < tokens.size() &&
               (tokens[k + 1].kind == Token::Kind::kOpen ||
                (terms[k + 1] && tokens[k + 1].word != "OR"))) {
      open.back().or_pending = true;
      after_operand = false;
    } else if (terms[k]) {
      open.back().add(term_node(std::move(*terms[k])));
      after_operand = true;
    }
  }
  QueryNode root;
  root.kind = QueryNode::Kind::kAnd;
  root.children = std::move(open.front()).joined();
  return root;
}

std::vector<QueryTerm> parse_query_terms(std::string_view q) {
  std::vector<QueryTerm> terms;
  std::vector<const QueryNode*> stack{};
  const QueryNode root = parse_query(q);
  for (auto it = root.children.rbegin(); it != root.children.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const QueryNode* n = stack.back();
    stack.pop_back();
    if (n->kind == QueryNode::Kind::kTerm) terms.push_back(n->term);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
  }
  return terms;
}

namespace {

std::string phrase_of(const std::vector<std::string>& words) {
  std::string phrase;
  for (const std::string& w : words) (phrase += phrase.empty() ? "" : " ") += w;
  return phrase;
}

// Whether one participant of a message (a display name and an address) is the person one side
// of between: names: the side's words, in order, in the name and address as from: reads them.
// This is the one place that decides who a person is: once people can be merged, a merged
// person's other addresses belong here.
class PersonMatcher {
 public:
  PersonMatcher(const std::vector<std::string>& words, const People* people)
      : phrase_(phrase_of(words)),
        word_(phrase_),
        people_(people && !people->empty() ? people : nullptr) {}
  bool is(std::string_view name, std::string_view address) {
    return named(name, address) || (people_ && !address.empty() && is_other_form(address));
  }

 private:
  bool named(std::string_view name, std::string_view address) {
    if (phrase_.find(' ') == std::string::npos) return word_.in_person(name, address);
    thread_local std::string lowered, folded;
    lowered.clear();
    folded.clear();
    for (std::string_view piece : {name, address})
      if (!piece.empty()) (lowered += ' '), unicode::lower_append(piece, lowered);
    unicode::fold_lowered_append(lowered, folded, true);
    return folded.find(phrase_) != std::string::npos;
  }
  // An address merged with others is the person when one of the person's addresses is named;
  // decided once per person.
  bool is_other_form(std::string_view address) {
    std::string person = people_->person_of(address);
    if (const auto it = by_person_.find(person); it != by_person_.end()) return it->second;
    // The matcher remembers the pieces it has read by view, so they must outlive it.
    const auto& others = kept_.emplace_back(people_->addresses_of_person(person));
    const bool hit = std::any_of(others.begin(), others.end(),
                                 [&](const std::string& other) { return named({}, other); });
    by_person_.emplace(std::move(person), hit);
    return hit;
  }

  std::string phrase_;
  WordInPieces word_;
  const People* people_;
  std::unordered_map<std::string, bool> by_person_;
  std::deque<std::vector<std::string>> kept_;
};

// From one of the two people to the other, in To, Cc or Bcc (the owner's own messages carry it).
bool between(const EventRecord& e, PersonMatcher& a, PersonMatcher& b) {
  const std::string_view name = text_of(e.sender.name), address = text_of(e.sender.address);
  const bool from_a = a.is(name, address), from_b = b.is(name, address);
  if (!from_a && !from_b) return false;
  for (const auto* list : {&e.to, &e.cc, &e.bcc})
    for (const RecipientRecord& r : *list)
      if ((from_a && b.is(r.name, r.address)) || (from_b && a.is(r.name, r.address))) return true;
  return false;
}

}  // namespace

EventSet term_events(const ThreadSearchIndex& index, const EventArray& events,
                     const QueryTerm& term, const People* people, const EventSet* gap_events) {
  if (term.field == QueryTerm::Field::kHasGaps)
    return gap_events && gap_events->sized() ? *gap_events : EventSet(index.event_count());
  // A merged person's other forms need not hold the words, so every message is a candidate.
  if (term.field == QueryTerm::Field::kBetween && people && !people->empty()) {
    PersonMatcher a(term.words, people), b(term.with, people);
    EventSet checked(index.event_count());
    for (std::uint32_t e = 0; e < events.size() && e < index.event_count(); ++e)
      if (between(events[e], a, b)) checked.insert(e);
    return checked;
  }
  EventSet set = index.events_containing_folded(term.words.front());
  for (std::size_t k = 1; k < term.words.size(); ++k)
    set.intersect(index.events_containing_folded(term.words[k]));
  for (const std::string& w : term.with) set.intersect(index.events_containing_folded(w));
  // The index only knows that each word occurs somewhere; order and field are checked on
  // the events it found.
  if (term.field == QueryTerm::Field::kBetween) {
    PersonMatcher a(term.words, nullptr), b(term.with, nullptr);
    EventSet checked(index.event_count());
    set.for_each([&](std::uint32_t e) {
      if (e < events.size() && between(events[e], a, b)) checked.insert(e);
    });
    return checked;
  }
  if (term.words.size() > 1 || term.field != QueryTerm::Field::kAny) {
    const std::string phrase = phrase_of(term.words);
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
  return set;
}

namespace {

bool is_flat(const QueryNode& root) {
  return std::all_of(root.children.begin(), root.children.end(),
                     [](const QueryNode& n) { return n.kind == QueryNode::Kind::kTerm; });
}

EventSet every_event(std::size_t n) {
  EventSet all(n);
  for (std::uint32_t e = 0; e < n; ++e) all.insert(e);
  return all;
}

QueryMatch::Expr expr_of(const ThreadSearchIndex& index, const EventArray& events,
                         const QueryNode& node, bool excluded_above, bool& positive,
                         const People* people, const EventSet* gap_events) {
  QueryMatch::Expr x;
  x.kind = node.kind;
  x.exclude = node.exclude;
  const bool excluded = excluded_above != node.exclude;
  if (node.kind == QueryNode::Kind::kTerm) {
    x.events = term_events(index, events, node.term, people, gap_events);
    positive = positive || !excluded;
  }
  for (const QueryNode& c : node.children)
    x.children.push_back(expr_of(index, events, c, excluded, positive, people, gap_events));
  return x;
}

// The messages for which the expression holds, each message on its own.
EventSet messages_of(const QueryMatch::Expr& x, std::size_t n) {
  EventSet set;
  if (x.kind == QueryNode::Kind::kTerm) {
    set = x.events;
  } else {
    const bool all = x.kind == QueryNode::Kind::kAnd;
    set = all ? every_event(n) : EventSet(n);
    for (const QueryMatch::Expr& c : x.children) {
      const EventSet part = messages_of(c, n);
      all ? set.intersect(part) : set.unite(part);
    }
  }
  if (x.exclude) {
    EventSet rest = every_event(n);
    rest.subtract(set);
    set = std::move(rest);
  }
  return set;
}

// Whether the expression holds for a thread: a term when one of its messages matches.
bool holds_for(const QueryMatch::Expr& x, std::span<const std::uint32_t> members) {
  bool holds;
  if (x.kind == QueryNode::Kind::kTerm) {
    holds = std::any_of(members.begin(), members.end(),
                        [&](std::uint32_t e) { return x.events.contains(e); });
  } else if (x.kind == QueryNode::Kind::kAnd) {
    holds = std::all_of(x.children.begin(), x.children.end(),
                        [&](const QueryMatch::Expr& c) { return holds_for(c, members); });
  } else {
    holds = std::any_of(x.children.begin(), x.children.end(),
                        [&](const QueryMatch::Expr& c) { return holds_for(c, members); });
  }
  return holds != x.exclude;
}

}  // namespace

bool QueryMatch::thread_selected(const ThreadSearchIndex& index, std::size_t t) const {
  if (expr) return holds_for(*expr, index.thread_events(t));
  if (!required.empty() && !index.thread_matches(t, required)) return false;
  if (!excluded.sized()) return true;
  const auto members = index.thread_events(t);
  return std::none_of(members.begin(), members.end(),
                      [&](std::uint32_t e) { return excluded.contains(e); });
}

bool query_names_people(std::string_view q) {
  for (std::size_t at = 0; (at = q.find(':', at)) != std::string_view::npos; ++at)
    if (at >= 7 && unicode::ascii_iequals(q.substr(at - 7, 7), "between")) return true;
  return false;
}

QueryMatch match_query(const ThreadSearchIndex& index, const EventArray& events, std::string_view q,
                       bool extended, const People* people, const EventSet* gap_events) {
  QueryMatch m;
  if (!extended) {
    m.required = index.events_per_token(unicode::words(q));
  } else {
    const QueryNode root = parse_query(q);
    if (!is_flat(root)) {
      auto x = std::make_shared<QueryMatch::Expr>(
          expr_of(index, events, root, false, m.expr_positive, people, gap_events));
      m.all = messages_of(*x, index.event_count());
      m.expr = std::move(x);
      return m;
    }
    for (const QueryNode& node : root.children) {
      EventSet set = term_events(index, events, node.term, people, gap_events);
      if (!node.term.exclude) {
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
    m.all = every_event(index.event_count());
  }
  if (m.excluded.sized()) m.all.subtract(m.excluded);
  return m;
}

}  // namespace kivrel::api
