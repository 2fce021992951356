// The optional narrowing and paging of the thread list, its facets, the month counts of the
// timeline and the thread detail's options. Without them every answer stays as it was.
#include <gtest/gtest.h>

#include <set>

#include "api/search/thread_filters.h"
#include "api_test_support.h"

namespace kivrel::api {
namespace {

using testing::Ev;
using testing::LiveServer;
using Json = nlohmann::ordered_json;

// Takes its own copy of the builder, converts it to a record and sets the direction there.
// Messages that do not pass through here are expected to count as "in": the facet test finds three
// such threads beside this one "out".
EventRecord outgoing(Ev ev) {
  EventRecord e = ev;
  e.direction = "out";
  return e;
}

// Four threads: a reply chain from acme to a client, a sent message, an old one, a subdomain.
std::vector<EventRecord> filters_mailbox() {
  // a1, a2 and a3 are linked by reply_to, so they form one thread that carries the id of its root,
  // a1. s1, o1 and u1 stand alone. The expected sets and counts in the tests below rest on these
  // dates, senders and recipients, so a change to one message can shift several of them.
  return {
      Ev("a1")
          .subject("Budget")
          .from("ann@acme.com", "Ann")
          .to("bob@client.de")
          .at("2024-01-05T09:00:00")
          .message_id("<a1>")
          .body("Draft budget"),
      Ev("a2")
          .subject("RE: Budget")
          .from("bob@client.de")
          .to("ann@acme.com")
          .at("2024-01-06T10:00:00")
          .message_id("<a2>")
          .reply_to("<a1>")
          .body("Budget looks fine"),
      Ev("a3")
          .subject("RE: Budget")
          .from("ann@acme.com")
          .to("bob@client.de")
          .at("2024-02-01T08:00:00")
          .message_id("<a3>")
          .reply_to("<a2>")
          .body("Final budget"),
      outgoing(Ev("s1")
                   .subject("Travel")
                   .from("me@home.org")
                   .to("ann@acme.com")
                   .at("2024-03-01T12:00:00")),
      Ev("o1").subject("Old budget").from("cy@old.net").to("me@home.org").at("2023-06-01T12:00:00"),
      Ev("u1").subject("Hello").from("dee@eu.acme.com").to("me@home.org").at("2024-02-10T12:00:00"),
  };
}

// A set ignores order and would hide a thread listed twice. Order is checked in the paging test
// instead.
std::set<std::string> thread_ids(const Json& threads) {
  std::set<std::string> out;
  for (const Json& t : threads) out.insert(t["threadId"].get<std::string>());
  return out;
}

// Capitals do not matter, and a wanted value without a local part matches the domain itself and
// its subdomains. The match has to begin at a domain label: notacme.com ends in acme.com and is
// still refused. An empty value on either side matches nothing.
TEST(ThreadFilters, AddressesAndDomains) {
  struct Case {
    const char* address;
    const char* wanted;
    bool match;
  } cases[] = {
      {"Ann@Acme.com", "ann@acme.com", true},
      {"ann@acme.com", "acme.com", true},
      {"ann@acme.com", "@acme.com", true},
      {"dee@eu.acme.com", "acme.com", true},
      {"x@notacme.com", "acme.com", false},
      {"ann@acme.com", "bob@acme.com", false},
      {"", "acme.com", false},
      {"ann@acme.com", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(address_matches(c.address, c.wanted), c.match) << c.address << " / " << c.wanted;
}

// Compares the raw bodies, so key order and formatting count as well as values. The three queries
// cover a list without search words, one with hits and one with none.
TEST(ThreadSearchFilters, EmptyOrAbsentParametersLeaveTheAnswerByteForByte) {
  LiveServer live;
  live.write_snapshot(filters_mailbox());
  for (const char* q : {"", "budget", "nothing"}) {
    const std::string plain = live.get(std::string("/threads?q=") + q)->body;
    EXPECT_EQ(live.get(std::string("/threads?q=") + q + "&offset=0&from=&to=&since=&until=")->body,
              plain);
  }
  EXPECT_EQ(live.get("/threads/a1?whole=0&snippets=0")->body, live.get("/threads/a1")->body);
}

// Each filter keeps a thread if one of its messages passes. The February range keeps a1 through
// a3, sent on 1 February, and u1, while s1 of 1 March is out. The to=acme.com case keeps a1
// through the reply a2. The since value equal to the time of s1 shows that the lower bound is
// inclusive.
TEST(ThreadSearchFilters, NarrowThreadsAndTheirMatches) {
  LiveServer live;
  live.write_snapshot(filters_mailbox());
  struct Case {
    std::string query;
    std::set<std::string> threads;
  } cases[] = {
      {"from=ann@acme.com", {"a1"}},
      {"from=acme.com", {"a1", "u1"}},
      {"to=acme.com", {"a1", "s1"}},
      {"direction=out", {"s1"}},
      {"since=2024-02-01&until=2024-02-28", {"a1", "u1"}},
      {"until=2023-12-31", {"o1"}},
      {"since=2024-03-01T12:00:00", {"s1"}},
      {"q=budget&from=cy@old.net", {"o1"}},
      {"mailbox=nobody", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(thread_ids(live.json("/threads?" + c.query)), c.threads) << c.query;

  // A thread is kept for one passing message; only those that pass are its matches.
  const Json narrowed = live.json("/threads?q=budget&from=bob@client.de");
  // Stops the test on a wrong size, because indexing a const array past its end is undefined.
  ASSERT_EQ(narrowed.size(), 1u);
  // The count covers the whole thread, filtered or not. All three messages hold "budget", but only
  // a2 comes from bob, so one match remains.
  EXPECT_EQ(narrowed[0]["messageCount"], 3);
  EXPECT_EQ(narrowed[0]["matchCount"], 1);
  EXPECT_EQ(narrowed[0]["matches"][0]["emailId"], "a2");
}

TEST(ThreadSearchFilters, OffsetPagesThroughTheSortedList) {
  LiveServer live;
  std::vector<EventRecord> events;
  for (int i = 0; i < 1205; ++i) {
    char ts[32];
    // Message i is sent i seconds after midnight, so a higher number is newer: 1204 gives
    // 00:20:04.
    std::snprintf(ts, sizeof ts, "2024-01-01T%02d:%02d:%02d", i / 3600, i / 60 % 60, i % 60);
    events.push_back(Ev("t" + std::to_string(i))
                         .subject("Topic " + std::to_string(i))
                         .from(i % 3 ? "bob@client.de" : "ann@acme.com")
                         .at(ts));
  }
  live.write_snapshot(events);
  const Json first = live.json("/threads?q=topic");
  // One answer holds at most 1000 threads, which leaves 205 of the 1205 for the second page.
  ASSERT_EQ(first.size(), 1000u);
  const Json second = live.json("/threads?q=topic&offset=1000");
  ASSERT_EQ(second.size(), 205u);
  EXPECT_EQ(second[0]["threadId"], "t204");  // the newest first: t1204 ... t205, then t204 ...
  // Neighbouring offsets must overlap by one row, here without search words.
  EXPECT_EQ(live.json("/threads?offset=1000")[0], live.json("/threads?offset=999")[1]);
  // An offset past the end is an empty page, not an error.
  EXPECT_EQ(live.json("/threads?offset=5000").size(), 0u);
  // Without search words, the offset counts the threads the filters keep, not all threads.
  const Json filtered = live.json("/threads?from=acme.com");
  // Every third message is from acme.com: the numbers 0, 3 and so on to 1203, which makes 402.
  ASSERT_EQ(filtered.size(), 402u);
  // The second row, one in the middle and the last. At 401 the page holds 402 - 401 = 1 thread.
  for (std::size_t n : {1u, 250u, 401u}) {
    const Json paged = live.json("/threads?from=acme.com&offset=" + std::to_string(n));
    ASSERT_EQ(paged.size(), filtered.size() - n) << n;
    EXPECT_EQ(paged[0], filtered[n]) << n;
  }
}

TEST(ThreadSearchFilters, MalformedParametersAreRejected) {
  LiveServer live;
  live.write_snapshot(filters_mailbox());
  // The thread list, the facets and the month counts must refuse bad values in the same form. A
  // bare year is not accepted as a date.
  for (const char* path :
       {"/threads?offset=-1", "/threads?offset=ten", "/threads?since=last+week",
        "/threads?direction=sideways", "/thread-facets?until=2024", "/timeline/months?offset=x"}) {
    const auto res = live.get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 422) << path;
    EXPECT_EQ(Json::parse(res->body)["detail"][0]["loc"][0], "query") << path;
  }
}

TEST(ThreadFacets, CountThreadsPerValueUnderTheSearch) {
  LiveServer live;
  live.write_snapshot(filters_mailbox());
  const Json all = live.json("/thread-facets");
  EXPECT_EQ(all["threadCount"], 4);
  const Json& f = all["facets"];
  // ann sent two messages of one thread: counted once.
  EXPECT_EQ(f["from"][0], (Json{{"value", "ann@acme.com"}, {"count", 1}}));
  // The domain facet counts exact domains: eu.acme.com is not added to acme.com, although the
  // filter from=acme.com would keep both.
  EXPECT_EQ(f["fromDomain"][0], (Json{{"value", "acme.com"}, {"count", 1}}));
  EXPECT_EQ(
      f["direction"],
      (Json::array({Json{{"value", "in"}, {"count", 3}}, Json{{"value", "out"}, {"count", 1}}})));
  // Months run from the oldest, so the thread of June 2023 comes first.
  EXPECT_EQ(f["month"][0], (Json{{"value", "2023-06"}, {"count", 1}}));

  const Json budget = live.json("/thread-facets?q=budget&since=2024-01-01");
  EXPECT_EQ(budget["query"], "budget");
  EXPECT_EQ(budget["threadCount"], 1);
  // since drops o1. The one thread left has messages in January and in February and counts in
  // both, so the month counts can add up to more than threadCount.
  EXPECT_EQ(budget["facets"]["month"], (Json::array({Json{{"value", "2024-01"}, {"count", 1}},
                                                     Json{{"value", "2024-02"}, {"count", 1}}})));
}

TEST(TimelineMonths, CountEveryMatchingMessageNotOnlyTheNewest200) {
  LiveServer live;
  std::vector<EventRecord> events;
  for (int i = 0; i < 250; ++i)
    events.push_back(Ev("m" + std::to_string(i))
                         .subject("Plan")
                         .at(i < 100 ? "2024-01-02T10:00:00" : "2024-02-03T10:00:00"));
  // The one message without a date: 100 + 150 + 1 = 251. It is reported as undated and belongs to
  // no month.
  events.push_back(Ev("x").subject("Plan"));
  live.write_snapshot(events);
  live.json("/meta");  // loads
  const Json months = live.json("/timeline/months?q=plan");
  EXPECT_EQ(months["messageCount"], 251);
  EXPECT_EQ(months["undated"], 1);
  EXPECT_EQ(months["months"], (Json::array({Json{{"month", "2024-01"}, {"count", 100}},
                                            Json{{"month", "2024-02"}, {"count", 150}}})));
  // A date bound leaves the undated message out, otherwise this would be 101.
  EXPECT_EQ(live.json("/timeline/months?q=plan&until=2024-01-31")["messageCount"], 100);
  EXPECT_EQ(live.json("/timeline/months?q=nothing")["months"], Json::array());
}

TEST(ThreadDetailOptions, WholeThreadAndStoredTexts) {
  LiveServer live;
  live.write_snapshot(filters_mailbox());
  live.json("/meta");
  // Opened by its own id, a2 is the root of what is shown: itself and a3.
  const Json reply = live.json("/threads/a2");
  EXPECT_EQ(reply["threadId"], "a2");
  EXPECT_EQ(reply["messageCount"], 2) << "the reply's own subtree";
  // whole=1 climbs from the reply to the root of its thread, so the answer carries the id a1 and
  // not the one asked for.
  const Json whole = live.json("/threads/a2?whole=1&snippets=1");
  EXPECT_EQ(whole["threadId"], "a1");
  EXPECT_EQ(whole["messageCount"], 3);
  EXPECT_EQ(whole["tree"]["bodySnippet"], "Draft budget");
  // The path runs from a1 to its reply a2 and on to a3.
  EXPECT_EQ(whole["tree"]["children"][0]["children"][0]["bodySnippet"], "Final budget");
  // Without snippets=1 the key is absent, not empty.
  EXPECT_FALSE(reply["tree"].contains("bodySnippet"));
}

}  // namespace
}  // namespace kivrel::api
