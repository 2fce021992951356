// The search box's own words, asked for with syntax=extended: accents folded, phrases, fields,
// exclusions, OR, groups and between:. Without the parameter a query keeps its plain meaning.
#include <gtest/gtest.h>

#include <set>

#include "api/search/query_syntax.h"
#include "api_test_support.h"
#include "foundation/unicode_text.h"

namespace kivrel::api {
namespace {

using testing::Ev;
using testing::LiveServer;
using Json = nlohmann::ordered_json;
using Field = QueryTerm::Field;

TEST(QuerySyntax, ParsesWordsPhrasesFieldsAndExclusions) {
  const auto terms = parse_query_terms(
      R"(Budget "Q3  Review" from:Anna to:"Ben Novak" subject:plan -draft -"old copy" - x)");
  const std::vector<QueryTerm> want = {
      {Field::kAny, {"budget"}, false},     {Field::kAny, {"q3", "review"}, false},
      {Field::kFrom, {"anna"}, false},      {Field::kTo, {"ben", "novak"}, false},
      {Field::kSubject, {"plan"}, false},   {Field::kAny, {"draft"}, true},
      {Field::kAny, {"old", "copy"}, true}, {Field::kAny, {"-"}, false},
      {Field::kAny, {"x"}, false},
  };
  EXPECT_EQ(terms, want);
  EXPECT_EQ(parse_query_terms("from: \"unclosed phrase")[0].words,
            (std::vector<std::string>{"from:"}));
}

std::vector<EventRecord> syntax_mailbox() {
  return {
      Ev("a1")
          .subject("Quarterly review")
          .from("mw@firma.pl", "Małgorzata Wójcik")
          .to("ben@client.de", "Ben Novak")
          .at("2024-01-02T10:00:00")
          .body("The budget review is due"),
      Ev("b1")
          .subject("Review budget")
          .from("ben@client.de", "Ben Novak")
          .to("ann@acme.com")
          .at("2024-01-03T10:00:00")
          .body("Draft only"),
      Ev("c1")
          .subject("Lunch")
          .from("ann@acme.com", "Ann")
          .to("ben@client.de")
          .at("2024-01-04T10:00:00")
          .body("about the budget"),
  };
}

std::set<std::string> ids(const Json& list) {
  std::set<std::string> out;
  for (const Json& t : list)
    out.insert(t.contains("threadId") ? t["threadId"].get<std::string>()
                                      : t["emailId"].get<std::string>());
  return out;
}

TEST(QuerySyntax, ExtendedSearchesAndThePlainMeaningKept) {
  LiveServer live;
  live.write_snapshot(syntax_mailbox());
  const auto ext = [&](const std::string& q) {
    return ids(live.json("/threads?syntax=extended&q=" + httplib::detail::encode_query_param(q)));
  };
  EXPECT_EQ(ext("malgorzata"), (std::set<std::string>{"a1"}));
  EXPECT_EQ(ids(live.json("/threads?q=malgorzata")), (std::set<std::string>{}))
      << "a plain query keeps plain substring matching";
  EXPECT_EQ(ext("\"budget review\""), (std::set<std::string>{"a1"}));
  EXPECT_EQ(ids(live.json("/threads?q=budget%20review")), (std::set<std::string>{"a1", "b1"}));
  EXPECT_EQ(ext("from:ben"), (std::set<std::string>{"b1"}));
  EXPECT_EQ(ext("to:ben budget"), (std::set<std::string>{"a1", "c1"}));
  EXPECT_EQ(ext("to:\"ben novak\" budget"), (std::set<std::string>{"a1"}));
  EXPECT_EQ(ext("from:\"WÓJCIK mw@\""), (std::set<std::string>{"a1"}));  // name, then address
  EXPECT_EQ(ext("subject:budget"), (std::set<std::string>{"b1"}));
  EXPECT_EQ(ext("budget -draft"), (std::set<std::string>{"a1", "c1"}));
  EXPECT_EQ(ext("-draft"), (std::set<std::string>{"a1", "c1"}));
  // Each excluded word excludes on its own, not only the threads holding both.
  EXPECT_EQ(ext("-draft -lunch"), (std::set<std::string>{"a1"}));
  EXPECT_EQ(ext("budget -draft -lunch"), (std::set<std::string>{"a1"}));
  EXPECT_EQ(ext("from:\"wojcik\""), (std::set<std::string>{"a1"}));

  // The matches, the timeline and the lens follow the same words.
  const Json hits = live.json("/threads?syntax=extended&q=%22budget%20review%22");
  EXPECT_EQ(hits[0]["matchCount"], 1);
  EXPECT_EQ(ids(live.json("/demo/timeline?syntax=extended&q=from:ben")),
            (std::set<std::string>{"b1"}));
  EXPECT_EQ(live.json("/thread-facets?syntax=extended&q=budget%20-draft")["threadCount"], 2);
  EXPECT_EQ(live.json("/timeline/months?syntax=extended&q=malgorzata")["messageCount"], 1);
  // Exclusions alone leave every other message; a query of quotes alone, every message.
  EXPECT_EQ(ids(live.json("/demo/timeline?syntax=extended&q=-draft")),
            (std::set<std::string>{"a1", "c1"}));
  EXPECT_EQ(live.json("/timeline/months?syntax=extended&q=-draft")["messageCount"], 2);
  EXPECT_EQ(ids(live.json("/demo/timeline?syntax=extended&q=-draft%20-lunch")),
            (std::set<std::string>{"a1"}));
  EXPECT_EQ(live.json("/timeline/months?syntax=extended&q=%22%22")["messageCount"], 3);
  EXPECT_EQ(ids(live.json("/threads?syntax=extended&q=%22%22")).size(), 3u);

  // A plain request is answered byte for byte as before, whatever the words look like.
  for (const char* q : {"budget", "from:ben", "-draft", "%22budget%20review%22"}) {
    EXPECT_EQ(live.get(std::string("/threads?q=") + q + "&syntax=plain")->body,
              live.get(std::string("/threads?q=") + q)->body);
    EXPECT_EQ(live.json(std::string("/threads?q=") + q).size(),
              q == std::string("budget") ? 3u : 0u)
        << q;
  }
}

// The expression in a short form: terms as typed (a phrase in quotes), {a | b} for OR,
// [a b] for a nested AND, between(a;b), a leading minus for what is left out.
std::string shape(const QueryNode& n, bool top = true) {
  auto words = [](const std::vector<std::string>& w) {
    std::string s;
    for (const std::string& x : w) (s += s.empty() ? "" : " ") += x;
    return w.size() > 1 ? "\"" + s + "\"" : s;
  };
  std::string out = n.exclude ? "-" : "";
  if (n.kind == QueryNode::Kind::kTerm) {
    static const char* const kField[] = {"", "from:", "to:", "subject:", ""};
    if (n.term.field == Field::kBetween)
      return out + "between(" + words(n.term.words) + ";" + words(n.term.with) + ")";
    return out + kField[static_cast<int>(n.term.field)] + words(n.term.words);
  }
  const bool alternatives = n.kind == QueryNode::Kind::kOr;
  std::string inner;
  for (const QueryNode& c : n.children)
    (inner += inner.empty() ? "" : alternatives ? " | " : " ") += shape(c, false);
  if (alternatives) return out + "{" + inner + "}";
  return top ? inner : out + "[" + inner + "]";
}

TEST(QuerySyntax, OrGroupsAndBetweenParseWhereTheyAreOperators) {
  const std::string deep(33, '('), deep_close(33, ')');
  const struct {
    std::string q, want;
  } cases[] = {
      {"a OR b c", "{a | b} c"},  // OR binds tighter than the implicit AND
      {"a b OR c", "a {b | c}"},
      {"a OR b OR c", "{a | b | c}"},
      {"(a b) OR c", "{[a b] | c}"},
      {"(a OR b) (c OR d)", "{a | b} {c | d}"},
      {"a -(b OR c)", "a -{b | c}"},
      {"-(a) (b (c d))", "-a b c d"},  // groups that change nothing are dropped
      {"-(-a b)", "-[-a b]"},
      // OR is a word unless it is upper case between two terms.
      {"a or b", "a or b"},
      {"OR a", "or a"},
      {"a OR", "a or"},
      {"a OR OR b", "a {or | b}"},
      {"a \"OR\" b", "a or b"},
      {"a -OR b", "a -or b"},
      {"(a OR) b", "a or b"},
      // Parentheses group only when they pair up, and only at the edges of words.
      {"(a b", "(a b"},
      {"a) b", "a) b"},
      {"f(x) (g(y))", "f(x) g(y)"},
      {"(\"a b\")", "\"a b\""},
      {"(\"a b)", "\"(a b)\""},
      {deep + "a" + deep_close, deep + "a" + deep_close},  // deeper than anyone writes
      {std::string(32, '(') + "a" + std::string(32, ')'), "a"},
      // between: needs two people; otherwise it is the word it always was.
      {"between:Ann,\"Ben Novák\"", "between(ann;\"ben novak\")"},
      {"-between:ann,ben OR from:cy", "{-between(ann;ben) | from:cy}"},
      {"between:ann", "between:ann"},
      {"between:ann,", "between:ann,"},
      {"between:a,b,c", "between:a,b,c"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(parse_query(c.q)), c.want) << c.q;
}

// Ann and Ben write to each other directly, by copy, by blind copy and from Ben's second
// address; Cy writes to Ben; threads T1 (two messages) to T4.
std::vector<EventRecord> people_mailbox() {
  return {
      Ev("t1a")
          .subject("Budget")
          .from("ann@acme.com", "Ann Lee")
          .to("ben@client.de", "Ben Novák")
          .at("2024-02-01T09:00:00")
          .message_id("<t1a@x>")
          .body("numbers attached"),
      Ev("t1b")
          .subject("RE: Budget")
          .from("ben@client.de", "Ben Novák")
          .to("cy@acme.com", "Cy")
          .cc("ann@acme.com", "Ann Lee")
          .at("2024-02-01T10:00:00")
          .message_id("<t1b@x>")
          .reply_to("<t1a@x>")
          .body("thanks"),
      Ev("t2")
          .subject("Travel plan")
          .from("ann@acme.com", "Ann Lee")
          .to("cy@acme.com", "Cy")
          .bcc("ben@client.de")
          .at("2024-02-02T09:00:00")
          .body("train tickets"),
      Ev("t3")
          .subject("Lunch")
          .from("cy@acme.com", "Cy")
          .to("ben@client.de")
          .at("2024-02-03T09:00:00")
          .body("noon"),
      Ev("t4")
          .subject("Holiday")
          .from("bnovak@home.net", "Ben Novak")
          .to("ann@acme.com")
          .at("2024-02-04T09:00:00")
          .body("away next week"),
  };
}

TEST(QuerySyntax, OrGroupsAndBetweenSearch) {
  LiveServer live;
  live.write_snapshot(people_mailbox());
  const auto ext = [&](const std::string& path, const std::string& q) {
    return live.json(path + "?syntax=extended&q=" + httplib::detail::encode_query_param(q));
  };
  using Ids = std::set<std::string>;
  const struct {
    std::string q;
    Ids threads, messages;
  } cases[] = {
      {"between:ann,ben", {"t1a", "t2", "t4"}, {"t1a", "t1b", "t2", "t4"}},
      {"between:BEN,ann", {"t1a", "t2", "t4"}, {"t1a", "t1b", "t2", "t4"}},
      {"between:ann,\"ben novak\"", {"t1a", "t4"}, {"t1a", "t1b", "t4"}},  // names, accents folded
      {"between:ann,client.de", {"t1a", "t2"}, {"t1a", "t1b", "t2"}},
      {"between:cy,ben", {"t1a", "t3"}, {"t1b", "t3"}},
      {"between:cy,ben -lunch", {"t1a"}, {"t1b"}},
      {"between:ann,cy", {"t2"}, {"t2"}},  // a copy to both from Ben is not between them
      {"between:ann,nobody", {}, {}},
      {"budget OR travel", {"t1a", "t2"}, {"t1a", "t1b", "t2"}},
      {"budget OR travel numbers", {"t1a"}, {"t1a"}},
      {"(numbers thanks) OR lunch", {"t1a", "t3"}, {"t3"}},  // a thread holds both, no message
      {"budget or travel", {}, {}},
      {"-(budget OR lunch)", {"t2", "t4"}, {"t2", "t4"}},
      {"travel OR -budget", {"t2", "t3", "t4"}, {"t2", "t3", "t4"}},
      {"from:cy OR subject:holiday", {"t3", "t4"}, {"t3", "t4"}},
  };
  for (const auto& c : cases) {
    const Json threads = ext("/threads", c.q);
    EXPECT_EQ(ids(threads), c.threads) << c.q;
    Ids matched;
    for (const Json& t : threads)
      for (const Json& m : t["matches"]) matched.insert(m["emailId"].get<std::string>());
    EXPECT_EQ(ids(ext("/demo/timeline", c.q)), c.messages) << c.q;
    if (c.q.starts_with('-')) {
      EXPECT_EQ(matched, Ids{}) << "left out alone, nothing is a match: " << c.q;
    } else {
      EXPECT_EQ(matched, c.messages) << c.q;
    }
    EXPECT_EQ(ext("/thread-facets", c.q)["threadCount"], c.threads.size()) << c.q;
    EXPECT_EQ(ext("/timeline/months", c.q)["messageCount"], c.messages.size()) << c.q;
  }
  EXPECT_EQ(ext("/threads", "budget OR travel")[0]["matchCount"], 1) << "newest first: t2";

  // Groups that change nothing answer byte for byte as the query without them; the plain
  // syntax reads OR, parentheses and between: as words.
  const auto raw = [&](const std::string& q, const char* syntax) {
    return live
        .get("/threads?syntax=" + std::string(syntax) +
             "&q=" + httplib::detail::encode_query_param(q))
        ->body;
  };
  EXPECT_EQ(raw("(budget) (numbers)", "extended"), raw("budget numbers", "extended"));
  EXPECT_EQ(raw("-(thanks) (budget)", "extended"), raw("-thanks budget", "extended"));
  for (const char* q : {"budget OR travel", "between:ann,ben", "(budget)"})
    EXPECT_EQ(live.json("/threads?q=" + httplib::detail::encode_query_param(q)).size(), 0u) << q;
}

}  // namespace
}  // namespace kivrel::api
