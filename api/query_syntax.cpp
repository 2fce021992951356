/*
 * Turns a search string into sets of matching events. In the plain syntax the tokens go straight
 * to the index; in the extended one the string is first parsed into terms with quotes, a leading
 * minus and field prefixes. Each term then gets its candidates from the index, and phrases and
 * fields are checked against the event's own text. Query and event text pass through the same
 * folding, which is what makes them comparable. Required terms are intersected at the end and
 * excluded ones subtracted.
 */
#include "api/query_syntax.h"

#include <httplib.h>

#include "api/search_index.h"
#include "api/text_functions.h"
#include "thread_builder/unicode_text.h"

namespace kivrel::api {

namespace {

// Base letters of the lower-case Latin-1 and Latin Extended-A letters, from U+00DF on; upper
// case is lowered before the lookup. "" keeps the character.
constexpr const char* kLatin1[] = {"ss", "a", "a", "a", "a", "a",  "a", "ae", "c",
                                   "e",  "e", "e", "e", "i", "i",  "i", "i",  // DF-EF
                                   "d",  "n", "o", "o", "o", "o",  "o", "",   "o",
                                   "u",  "u", "u", "u", "y", "th", "y"};  // F0-FF
// Indexed by the code point minus 0x100: U+0153 gives index 0x53, "oe". No entry is empty, so the
// lookup needs no fallback as it does for kLatin1, whose "" keeps U+00F7.
constexpr const char* kExtendedA[] = {
    "a", "a", "a",  "a",  "a", "a", "c", "c", "c", "c", "c", "c", "c", "c", "d", "d",   // 100-10F
    "d", "d", "e",  "e",  "e", "e", "e", "e", "e", "e", "e", "e", "g", "g", "g", "g",   // 110-11F
    "g", "g", "g",  "g",  "h", "h", "h", "h", "i", "i", "i", "i", "i", "i", "i", "i",   // 120-12F
    "i", "i", "ij", "ij", "j", "j", "k", "k", "k", "l", "l", "l", "l", "l", "l", "l",   // 130-13F
    "l", "l", "l",  "n",  "n", "n", "n", "n", "n", "n", "n", "n", "o", "o", "o", "o",   // 140-14F
    "o", "o", "oe", "oe", "r", "r", "r", "r", "r", "r", "s", "s", "s", "s", "s", "s",   // 150-15F
    "s", "s", "t",  "t",  "t", "t", "t", "t", "u", "u", "u", "u", "u", "u", "u", "u",   // 160-16F
    "u", "u", "u",  "u",  "w", "w", "y", "y", "y", "z", "z", "z", "z", "z", "z", "s"};  // 170-17F
// fold_text checks only the code point range before indexing, so a table that is too short must
// fail here instead of being read past its end.
static_assert(std::size(kLatin1) == 0x100 - 0xDF);
static_assert(std::size(kExtendedA) == 0x80);

// The lead byte carries the top bits and each following byte six more: U+20AC becomes E2 82 AC.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Expects a word already in lower case. "from:anna" sets kFrom and returns "anna"; a bare "from:"
// has nothing after it and stays an ordinary word. Without a match, field is left untouched. The
// result is a view into word, whose text must outlive it.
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

// White space (as the query splitter knows it) collapsed to single blanks.
std::string words_of(std::string_view folded) {
  std::string out;
  for (std::string_view t : tokenize_query(folded)) (out += out.empty() ? "" : " ") += t;
  return out;
}

// The folded text of one field of an event, blanks collapsed.
std::string field_text(const EventRecord& e, QueryTerm::Field field) {
  std::string raw;
  // The blank keeps a name and the address after it from running into one word.
  auto add = [&](std::string_view s) {
    if (!s.empty()) (raw += ' ') += s;
  };
  switch (field) {
    case QueryTerm::Field::kAny:
      raw = build_event_search_text(e);
      break;
    case QueryTerm::Field::kFrom:
      add(e.sender.name.value_or(""));
      add(e.sender.address.value_or(""));
      break;
    case QueryTerm::Field::kTo:
      for (const auto* list : {&e.to, &e.cc, &e.bcc})
        for (const RecipientRecord& r : *list) add(r.name), add(r.address);
      break;
    case QueryTerm::Field::kSubject:
      raw = e.subject;
      break;
  }
  // Folded and spaced like the phrase match_query builds, so a plain substring search can compare
  // the two.
  return words_of(fold_text(raw));
}

}  // namespace

bool extended_syntax(const httplib::Request& req) {
  return req.has_param("syntax") && req.get_param_value("syntax") == "extended";
}

// Lowering comes first because the tables hold only lower-case letters: "Über" becomes "uber". A
// precomposed accented letter and its decomposed form end up the same, since the combining mark is
// dropped.
std::string fold_text(std::string_view text) {
  const std::string lower = unicode::lower(text);
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    std::size_t n = 1;
    const auto b = static_cast<unsigned char>(lower[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const char32_t c = unicode::decode_at(lower, i, n);
    if (c >= 0x300 && c <= 0x36F) {
      // a combining accent of a decomposed letter
    } else if (c >= 0xDF && c <= 0xFF && *kLatin1[c - 0xDF]) {
      out += kLatin1[c - 0xDF];
    } else if (c >= 0x100 && c <= 0x17F) {
      out += kExtendedA[c - 0x100];
    } else if (c >= 0x218 && c <= 0x21B) {
      out += c < 0x21A ? 's' : 't';  // Romanian comma-below letters
    } else if (c == unicode::kInvalidByte) {
      out.push_back(lower[i]);
    } else {
      append_utf8(c, out);
    }
    i += n;
  }
  return out;
}

// Example: -from:"Anna Berg" becomes one excluded term on kFrom with the words "anna" and "berg",
// because the quote keeps its blank from ending the term.
std::vector<QueryTerm> parse_query_terms(std::string_view q) {
  std::vector<QueryTerm> terms;
  std::size_t i = 0;
  while (i < q.size()) {
    if (const std::size_t w = whitespace_length_at(q, i)) {
      i += w;
      continue;
    }
    std::size_t end = i;
    while (end < q.size() && !whitespace_length_at(q, end)) {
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
    // A lone "-" is kept as a word to search for.
    if (word.size() > 1 && word.front() == '-') {
      term.exclude = true;
      word.remove_prefix(1);
    }
    const std::string lowered = unicode::lower(word);
    // Quotes are still in place here, so a term that opens with one, such as "from:anna" in
    // quotes, is searched as text and not as a field.
    std::string_view body = prefix_field(lowered, term.field);
    std::string unquoted(body);
    std::erase(unquoted, '"');
    for (std::string& t : tokenize_query(fold_text(unquoted))) term.words.push_back(std::move(t));
    // A term left without words, such as an empty pair of quotes, is dropped; match_query relies
    // on this when it takes words.front().
    if (!term.words.empty()) terms.push_back(std::move(term));
  }
  return terms;
}

QueryMatch match_query(const ThreadSearchIndex& index, const EventArray& events, std::string_view q,
                       bool extended) {
  QueryMatch m;
  if (!extended) {
    m.required = index.events_per_token(tokenize_query(q));
  } else {
    for (const QueryTerm& term : parse_query_terms(q)) {
      // The index narrows the candidates first, so event text is folded only for events that
      // contain every word of the term.
      EventSet set = index.events_containing_folded(term.words.front());
      for (std::size_t k = 1; k < term.words.size(); ++k)
        set.intersect(index.events_containing_folded(term.words[k]));
      // The index only knows that each word occurs somewhere; order and field are checked on
      // the events it found.
      if (term.words.size() > 1 || term.field != QueryTerm::Field::kAny) {
        std::string phrase;
        for (const std::string& w : term.words) (phrase += phrase.empty() ? "" : " ") += w;
        EventSet checked(index.event_count());
        // The phrase is found as a substring, so it may begin or end inside a longer word. Event
        // numbers beyond the array are dropped.
        set.for_each([&](std::uint32_t e) {
          if (e < events.size() &&
              field_text(events[e], term.field).find(phrase) != std::string::npos)
            checked.insert(e);
        });
        set = std::move(checked);
      }
      // Each required term keeps its own set, while exclusions merge into one; the first is moved
      // in because m.excluded has no size until then.
      if (!term.exclude) {
        m.required.push_back(std::move(set));
      } else if (!m.excluded.sized()) {
        m.excluded = std::move(set);
      } else {
        m.excluded.unite(set);
      }
    }
  }
  // For budget -draft, the events with "budget" are the start and those with "draft" are taken out
  // below. With neither kind of term, m.all stays as it was constructed.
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
