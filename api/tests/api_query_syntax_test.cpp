// The search box's own words, asked for with syntax=extended: accents folded, phrases, fields
// and exclusions. Without the parameter a query keeps its plain meaning.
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

}  // namespace
}  // namespace kivrel::api
