/*
 * Checks search from the text helpers up to the HTTP answers. Token matching, search texts, sender
 * labels and previews are called directly, and a generated mailbox is used to compare the index
 * with a plain scan of the same texts. The other tests write a snapshot for a live server and read
 * the thread list, the timeline, the attachment groups and the thread detail as JSON. Order
 * matters there: the timeline answers only from what is already loaded, so a request that loads
 * the snapshot, such as /threads or /meta, has to come first.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "api/search/search_index.h"
#include "api/search/text_functions.h"
#include "api/search/thread_search.h"
#include "api_test_support.h"
#include "foundation/unicode_text.h"

namespace kivrel::api {
namespace {

using testing::Ev;
using testing::LiveServer;
using Json = nlohmann::ordered_json;

TEST(TextFunctions, PlainSubstringMatching) {
  // A token may sit inside a word: "ann" is found in "Joanna".
  EXPECT_TRUE(text_matches_tokens("Mail from Joanna", {"ann"}));
  EXPECT_TRUE(text_matches_tokens("q3 numbers and the BUDGET", {"budget", "q3"}));
  EXPECT_FALSE(text_matches_tokens("budget only", {"budget", "q3"}));
  // No tokens match nothing here, while a blank query to /threads lists every thread. The list
  // therefore cannot leave the blank query to this function.
  EXPECT_FALSE(text_matches_tokens("anything", {}));
}

TEST(TextFunctions, EventSearchTextCollectsTheFieldsInOrder) {
  const EventRecord e = Ev("1")
                            .subject("Plan")
                            .from("Ann@X.org", "Ann")
                            .to("bob@x.org")
                            .cc("", "Cy")
                            .bcc("dee@x.org")
                            .attach("Q3.xlsx")
                            .body("Numbers attached");
  // The text is lowercased and joined with single blanks. The empty cc address adds nothing, not
  // even a second blank, so only "cy" appears between the other addresses.
  EXPECT_EQ(build_event_search_text(e),
            "plan ann ann@x.org bob@x.org cy dee@x.org q3.xlsx numbers attached");
}

// Empty and unreadable values both become the earliest time, so sorting needs no special case for
// them. A trailing Z changes nothing, a date alone lies before the first second of its day, and
// fractions of a second count.
TEST(TextFunctions, TimestampsParseLenientlyAndUndatedSortsFirstAscending) {
  EXPECT_EQ(parse_ts(""), kEarliestTime);
  EXPECT_EQ(parse_ts("not a date"), kEarliestTime);
  EXPECT_EQ(parse_ts("2025-03-01T14:02:07Z"), parse_ts("2025-03-01T14:02:07"));
  EXPECT_LT(parse_ts("2025-03-01"), parse_ts("2025-03-01T00:00:01"));
  EXPECT_LT(parse_ts("2024-12-31T23:59:59.999999"), parse_ts("2025-01-01T00:00:00"));
}

TEST(ThreadSearchText, SenderLabels) {
  struct Case {
    std::optional<std::string> name, address;
    std::string label;
  } cases[] = {
      {"Jane Smith", "", "Jane Smith"},
      {"jane", "Jane@Example.com", "jane@example.com"},
      {"JANE@example.com", "jane@example.com", "jane@example.com"},
      {" Jane Smith ", " JANE@example.com ", "Jane Smith <jane@example.com>"},
      {{}, "x@y.z", "x@y.z"},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    EventRecord e;
    e.sender.name = c.name;
    e.sender.address = c.address;
    EXPECT_EQ(_format_sender_label(e), c.label) << c.label;
  }
}

TEST(ThreadSearchText, PreviewsCutAtABlankPastTheMiddle) {
  // 200 characters are over the limit of 120. The blank at 100 lies past the middle, 60, so the
  // cut falls there and no word is split.
  const std::string blank_at_100 = std::string(100, 'a') + " " + std::string(99, 'b');
  EXPECT_EQ(_truncate_preview(blank_at_100), std::string(100, 'a') + "…");
  // The only blank, at 30, lies before the middle. Cutting there would lose most of the preview,
  // so the text is cut at exactly 120.
  const std::string blank_at_30 = std::string(30, 'a') + " " + std::string(169, 'b');
  EXPECT_EQ(_truncate_preview(blank_at_30), blank_at_30.substr(0, 120) + "…");
  // Runs of blanks, tabs and line breaks shrink to one blank, and the ends are trimmed.
  EXPECT_EQ(_truncate_preview("  one\n\n two\tthree  "), "one two three");
  // Exactly 120 characters still fit and get no ellipsis.
  EXPECT_EQ(_truncate_preview(std::string(120, 'x')), std::string(120, 'x'));
  // Characters, not bytes: 130 two-byte letters are cut to 120 letters.
  std::string umlauts;
  for (int i = 0; i < 130; ++i) umlauts += "ä";
  // Each letter takes two bytes in UTF-8, so 120 letters are 240 bytes.
  EXPECT_EQ(_truncate_preview(umlauts), umlauts.substr(0, 240) + "…");
  EXPECT_EQ(_truncate_preview(""), "");
}

// The last activity is 7 January for c1, 6 January for the thread of a1 and 4 January for that of
// b1, which fixes the order the tests expect. b2 belongs to b1 only through its reply_to, since
// the subjects differ.
std::vector<EventRecord> budget_threads() {
  return {
      // Thread A: both tokens in one message.
      Ev("a1")
          .subject("Budget Q3")
          .from("ann@x.org", "Ann Lee")
          .at("2025-01-05T09:00:00")
          .message_id("<a1>")
          .body("Draft numbers"),
      Ev("a2")
          .subject("Re: Budget Q3")
          .from("bob@x.org")
          .at("2025-01-06T09:00:00")
          .reply_to("<a1>")
          .body("Looks fine"),
      // Thread B: the tokens are spread over two messages.
      Ev("b1").subject("Budget").from("cy@x.org").at("2025-01-03T09:00:00").message_id("<b1>"),
      Ev("b2")
          .subject("Re: numbers")
          .from("dee@x.org")
          .at("2025-01-04T09:00:00")
          .reply_to("<b1>")
          .body("for q3"),
      // Thread C: neither.
      Ev("c1").subject("Lunch").from("eve@x.org").at("2025-01-07T09:00:00"),
  };
}

TEST(ThreadSearch, TokensMatchAcrossMessagesCaseAndOrder) {
  LiveServer live;
  live.write_snapshot(budget_threads());

  const Json all = live.json("/threads");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["threadId"], "c1");  // newest activity first
  // Without search words nothing counts as a match, and the internal search text must not reach
  // the answer.
  for (const Json& t : all) {
    EXPECT_EQ(t["matchCount"], 0);
    EXPECT_EQ(t["matches"], Json::array());
    EXPECT_FALSE(t.contains("_search_text"));
  }

  // Other capitals, a doubled blank and the reverse word order must not change the result.
  const Json hits = live.json("/threads?q=Q3%20%20budget");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["threadId"], "a1");
  // a2 counts too: its body holds neither token, but its subject "Re: Budget Q3" holds both.
  EXPECT_EQ(hits[0]["matchCount"], 2);
  EXPECT_EQ(hits[0]["matches"][0], (Json{{"emailId", "a1"},
                                         {"date", "2025-01-05T09:00:00"},
                                         {"from", "Ann Lee <ann@x.org>"},
                                         {"preview", "Draft numbers"}}));
  // b1 holds "budget" and b2 holds "q3". The thread is found by its messages taken together.
  EXPECT_EQ(hits[1]["threadId"], "b1");
  EXPECT_EQ(hits[1]["matchCount"], 0) << "no single message holds both tokens";
  EXPECT_EQ(hits[1]["messageCount"], 2);

  EXPECT_EQ(live.json("/threads?q=nothing-like-this").size(), 0u);
  // A query of blanks alone has no words and lists everything.
  EXPECT_EQ(live.json("/threads?q=%20%20").size(), 3u);
}

// The index answers exactly what scanning every search text would.
TEST(ThreadSearchIndex, AgreesWithScanningTheTexts) {
  // A fixed seed lets repeated runs of one build meet the same mailbox, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"alpha",    "Beta",     "gamma",  "delta",
                                          "Ärger",    "q3",       "budget", "x@y.org",
                                          "plan.pdf", "zeta-eta", "Über",   "naïve"};
  auto pick = [&] { return words[rng() % words.size()]; };
  auto events = std::make_shared<EventArray>();
  for (int i = 0; i < 400; ++i) {
    Ev ev("e" + std::to_string(i));
    // The days run from 10 to 27, so they have two digits without padding.
    ev.subject(pick() + " " + pick())
        .from(pick(), rng() % 2 ? pick() : "")
        .at("2025-01-" + std::to_string(10 + i % 18) + "T10:00:00");
    ev.message_id("<m" + std::to_string(i) + ">");
    // A reply points only to an earlier message, so no cycle can arise. The test for i > 0 comes
    // first because rng() % 0 would be undefined.
    if (i > 0 && rng() % 3) ev.reply_to("<m" + std::to_string(rng() % i) + ">");
    // The tab and the double blank check that index and scan treat white space alike.
    if (rng() % 2) ev.body(pick() + "\t" + pick() + "  " + pick());
    if (rng() % 4 == 0) ev.attach(pick());
    events->push_back(ev);
  }
  ThreadBuilder builder(events);
  // The threads must be built before the index reads them from the builder.
  builder.build();
  const auto index = ThreadSearchIndex::build(*events, &builder, 3);
  ASSERT_EQ(index.size(), builder.threads().size());

  // Covers single letters, pieces from inside a word, one that crosses a hyphen ("ta-e" in
  // "zeta-eta"), umlauts in either case, several tokens and "zz", which occurs in none of the
  // words.
  const std::vector<std::string> queries = {"a",         "eta",        "ÄRG", "q3 budget", "x@",
                                            "pdf alpha", "über naïve", "zz",  "l",         "ta-e"};
  for (const std::string& q : queries) {
    const auto tokens = unicode::words(q);
    const auto per_token = index.events_per_token(tokens);
    for (std::size_t t = 0; t < index.size(); ++t) {
      const std::string text = index.thread_search_text(t, *events);
      // The plain scan is the reference: the index may be faster, but it may neither lose a thread
      // nor add one.
      EXPECT_EQ(index.thread_matches(t, per_token), text_matches_tokens(text, tokens))
          << q << " in thread " << t;
    }
    for (std::uint32_t e = 0; e < events->size(); ++e) {
      bool all = true;
      // An event matches when the set of every token contains it. Here the sets must be exact,
      // since one surplus event would differ from the scan.
      for (const auto& set : per_token) all = all && set.contains(e);
      EXPECT_EQ(all, text_matches_tokens(build_event_search_text((*events)[e]), tokens))
          << q << " in event " << e;
    }
  }
}

TEST(ThreadSearch, ListsAtMostAThousandThreadsAndTheTimelineTheNewest200) {
  std::vector<EventRecord> events;
  for (int i = 0; i < 1001; ++i) {
    char ts[32];
    // The days stay between 1 and 28, so each date exists in its month. The fixed width makes text
    // order equal to time order, which the sort below relies on.
    std::snprintf(ts, sizeof ts, "2024-%02d-%02dT%02d:%02d:00", 1 + i / 100 % 12, 1 + i % 28,
                  i % 24, i % 60);
    events.push_back(Ev("t" + std::to_string(i))
                         .subject("Topic " + std::to_string(i))
                         .at(ts)
                         .from("p" + std::to_string(i) + "@x.org"));
  }
  LiveServer live;
  live.write_snapshot(events);
  // The timeline does not load the snapshot itself. The thread list after it does, so these
  // requests cannot be swapped.
  EXPECT_EQ(live.json("/demo/timeline?q=topic").size(), 0u) << "nothing loaded yet";
  EXPECT_EQ(live.json("/threads").size(), 1000u);
  EXPECT_EQ(live.json("/threads?q=topic").size(), 1000u);

  const Json timeline = live.json("/demo/timeline?q=topic");
  ASSERT_EQ(timeline.size(), 200u);
  std::vector<std::string> all_times;
  for (const auto& e : events) all_times.push_back(*e.timestamp);
  // Sorting through reverse iterators puts the newest first. The first and the last entry of the
  // timeline must then match positions 0 and 199.
  std::sort(all_times.rbegin(), all_times.rend());
  EXPECT_EQ(timeline[0]["timestamp"], all_times[0]);
  EXPECT_EQ(timeline[199]["timestamp"], all_times[199]);
  // Without search words the timeline is empty, unlike the thread list.
  EXPECT_EQ(live.json("/demo/timeline").size(), 0u);
}

TEST(ThreadSearch, TimelineEntriesCarryTheirFields) {
  LiveServer live;
  live.write_snapshot({Ev("m1")
                           .subject("Plan")
                           .from("ann@x.org")
                           .to("bob@x.org")
                           .to("")
                           .at("2025-01-01T08:00:00")
                           .attach("plan.pdf", 10),
                       Ev("m2").subject("Plan v2").at("")});
  live.json("/meta");  // the timeline reads whatever is loaded; /meta loads
  const Json timeline = live.json("/demo/timeline?q=plan");
  ASSERT_EQ(timeline.size(), 2u);
  // Comparing the dumped text fixes the key order too. The empty second recipient does not appear
  // in "to".
  EXPECT_EQ(
      timeline[0].dump(),
      R"({"emailId":"m1","subject":"Plan","timestamp":"2025-01-01T08:00:00","from":"ann@x.org","to":["bob@x.org"],"hasAttachments":true,"attachmentCount":1,"attachments":[{"filename":"plan.pdf","size":10}]})");
  EXPECT_EQ(timeline[1]["emailId"], "m2") << "undated entries sort last";
}

TEST(AttachmentsLens, GroupsByExactNameAndSize) {
  LiveServer live;
  live.write_snapshot({
      Ev("1")
          .subject("files")
          .from("zed@x.org")
          .at("2025-01-01T10:00:00")
          .attach("plan.pdf", 1000)
          .attach("plan.pdf", 1000),
      Ev("2")
          .subject("files")
          .from("amy@x.org")
          .at("2025-01-03T10:00:00")
          .attach("plan.pdf", 1001)
          .attach("Plan.pdf", 1000)
          .attach("notes.txt"),
      Ev("3")
          .subject("files")
          .from("amy@x.org")
          .at("2025-01-02T10:00:00")
          .attach("plan.pdf", 1000)
          .attach("notes.txt", std::nullopt),
      Ev("4").subject("other").at("2025-01-04T10:00:00").attach("skip.me", 1),
  });
  live.json("/meta");
  const Json lens = live.json("/attachments?q=Files");
  EXPECT_EQ(lens["query"], "Files");
  // The groups are plan.pdf with 1000 bytes, plan.pdf with 1001, Plan.pdf and notes.txt. skip.me
  // is left out because its message does not match "Files".
  ASSERT_EQ(lens["attachmentCount"], 4);
  std::map<std::string, Json> by_key;
  // The dumped size is part of the key, so an unknown size reads as "null".
  for (const Json& g : lens["attachments"])
    by_key[g["filename"].get<std::string>() + "/" + g["size"].dump()] = g;
  const Json& plan = by_key["plan.pdf/1000"];
  EXPECT_EQ(plan["messageCount"], 3) << "the same file twice in one message counts twice";
  EXPECT_EQ(plan["firstTimestamp"], "2025-01-01T10:00:00");
  EXPECT_EQ(plan["lastTimestamp"], "2025-01-02T10:00:00");
  // The senders are sorted and listed once each: amy comes first although zed wrote earlier.
  EXPECT_EQ(plan["senders"], (Json{"amy@x.org", "zed@x.org"}));
  EXPECT_EQ(by_key["plan.pdf/1001"]["messageCount"], 1);
  EXPECT_EQ(by_key["Plan.pdf/1000"]["messageCount"], 1);
  // An attachment given no size and one given an explicit null fall into the same group.
  EXPECT_EQ(by_key["notes.txt/null"]["messageCount"], 2);
  // Three groups share this last time, so only the time is checked and not which of them leads.
  EXPECT_EQ(lens["attachments"][0]["lastTimestamp"], "2025-01-03T10:00:00");  // newest first

  EXPECT_EQ(live.json("/attachments").dump(),
            R"({"query":"","attachmentCount":0,"attachments":[]})");
}

TEST(ThreadDetail, NotReadyUnknownAndReplySubtree) {
  LiveServer live;
  // Before anything is loaded the answer is 503, so that a client can tell "not ready" from the
  // 404 for an unknown id below.
  Json before = live.json("/threads/a1", 503);
  EXPECT_EQ(before["detail"]["error_code"], "SV-THRB_002");
  EXPECT_EQ(before["detail"]["http_status"], 503);

  live.write_snapshot(budget_threads());
  live.json("/threads");  // loads
  Json missing = live.json("/threads/nope", 404);
  EXPECT_EQ(missing["detail"]["error_code"], "SV-THRB_001");

  const Json whole = live.json("/threads/a1");
  EXPECT_EQ(whole["threadId"], "a1");
  EXPECT_EQ(whole["messageCount"], 2);
  // The reply header names the parent outright, which gives the full confidence of 1.0.
  EXPECT_EQ(whole["tree"]["children"][0]["connectionMethod"], "in-reply-to");
  EXPECT_EQ(whole["tree"]["children"][0]["connectionConfidence"], 1.0);
  EXPECT_EQ(whole["participants"], (Json{"ann@x.org", "bob@x.org"}));

  const Json reply = live.json("/threads/a2");
  EXPECT_EQ(reply["threadId"], "a2");
  EXPECT_EQ(reply["messageCount"], 1);
  // As the root of its own subtree a2 shows no link to a parent, although the same message reads
  // "in-reply-to" under a1.
  EXPECT_EQ(reply["tree"]["connectionMethod"], "unknown");
}

}  // namespace
}  // namespace kivrel::api
