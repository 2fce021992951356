// The relationship report about one contact: its threads, roles, counterparties, subject words
// and documents.

#include "reports/relationship_intelligence.h"

#include <gtest/gtest.h>

#include <map>

#include "reports/report_time.h"
#include "reports/tests/report_fixture.h"

namespace kivrel {
namespace {

using nlohmann::ordered_json;
using testing::chain;
using testing::jan;
using testing::Mailbox;
using testing::Msg;

const std::string kContact = "kim@client.com";

// Collects one key of each row as text. Strings are taken as they are and other values as JSON
// text, so a null size reads "null" and 100 reads "100". The key must exist in each row, because a
// const lookup cannot add it.
std::vector<std::string> column(const ordered_json& rows, const char* key) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r[key].is_string() ? r[key].get<std::string>() : r[key].dump());
  return out;
}

TEST(RelationshipReportTest, ThreadRoleBoundaries) {
  // (messages, sent by the contact, role): more than 30% primary, under 10% observer.
  const std::vector<std::tuple<int, int, std::string>> cases = {
      {10, 0, "observer"}, {10, 1, "mixed"},  {10, 3, "mixed"}, {10, 4, "primary"},
      {11, 1, "observer"}, {1, 1, "primary"}, {7, 2, "mixed"},  {3, 1, "primary"},
  };
  // The limits themselves are mixed: 3 of 10 is exactly 30% and 1 of 10 exactly 10%. Just past
  // them, 1 of 3 (33%) is primary and 1 of 11 (9.1%) is observer.
  for (const auto& [count, sent, role] : cases) {
    const Mailbox box(chain("t", count, sent, kContact, 5));
    const auto threads = box.threads({"t1"});
    const ordered_json rows = _build_thread_history(kContact, threads);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["role"], role) << sent << " of " << count;
    EXPECT_EQ(rows[0]["messageCount"], count);
    EXPECT_EQ(rows[0]["contactMessageCount"], sent);
  }
}

TEST(RelationshipReportTest, ContactOnlyInCcOrBcc) {
  const Mailbox box({
      {"a1",
       "2025-02-03T10:00:00",
       "Owner <me@own.com>",
       {"x@y.com"},
       {"Kim Lee <KIM@client.com>"}},
      {"a2", "2025-03-04T10:00:00", "x@y.com", {"me@own.com"}, {kContact}, {}, "a1"},
      {"b1", "2025-03-05T10:00:00", "me@own.com", {"x@y.com"}, {}, {kContact}},
  });
  const auto threads = box.threads({"a1", "b1"});
  // Copied on every message of a: received each month, never sent; b (Bcc) adds nothing.
  const ordered_json trend = _build_frequency_trend(kContact, threads);
  EXPECT_EQ(trend, ordered_json::parse(R"([
      {"month":"2025-02","sent":0,"received":1,"total":1},
      {"month":"2025-03","sent":0,"received":1,"total":1}])"));
  const ordered_json history = _build_thread_history(kContact, threads);
  EXPECT_EQ(column(history, "role"), (std::vector<std::string>{"observer", "observer"}));
  // The name comes from the Cc line of a1, the one place that gives it, and the address is put in
  // lower case.
  EXPECT_EQ(_get_contact_display_name(kContact, threads), "Kim Lee <kim@client.com>");

  const ordered_json report =
      build_relationship_report(kContact, threads, "me@own.com", ordered_json::object(), "now");
  const ordered_json& s = report["summary"];
  EXPECT_EQ(s["totalThreads"], 2);
  EXPECT_EQ(s["totalMessages"], 3);
  EXPECT_EQ(s["messagesSent"], 0);
  // The summary counts the Bcc message b1 as received, giving three, where the trend above adds up
  // to two. lastContact is the date of b1 as well.
  EXPECT_EQ(s["messagesReceived"], 3);
  EXPECT_EQ(s["threadsInitiated"], 0);
  EXPECT_EQ(s["dominantRole"], "observer");
  EXPECT_EQ(s["firstContact"], "2025-02-03T10:00:00");
  EXPECT_EQ(s["lastContact"], "2025-03-05T10:00:00");
}

TEST(RelationshipReportTest, SummaryDominantRoleAndDisplayName) {
  // Roles primary, observer, observer, primary: the tie goes to primary.
  std::vector<Msg> all;
  // Chains p, o and q have ten messages and r has one, which the contact sends. That gives 31
  // messages in total and 4 + 0 + 0 + 1 = 5 sent.
  for (const auto& [prefix, sent] :
       std::vector<std::pair<std::string, int>>{{"p", 4}, {"o", 0}, {"q", 0}, {"r", 1}}) {
    auto c = chain(prefix, prefix == "r" ? 1 : 10, sent, kContact, 10);
    all.insert(all.end(), c.begin(), c.end());
  }
  // The contact's own address as its name says nothing; the first real name wins.
  all[0].from = "kim@client.com <kim@client.com>";
  // These edits touch the first three messages of p and must come before the Mailbox is built. The
  // first has only the address as a name and is passed over, the second gives Kimberly, and the
  // third shows that a later name does not replace it.
  all[1].to = {"Kimberly <kim@client.com>"};
  all[2].from = "K <kim@client.com>";
  const Mailbox box(all);
  const auto threads = box.threads({"p1", "o1", "q1", "r1"});
  const ordered_json report =
      build_relationship_report(kContact, threads, "", ordered_json::object(), "t");
  EXPECT_EQ(report["displayName"], "Kimberly <kim@client.com>");
  const ordered_json& s = report["summary"];
  EXPECT_EQ(s["dominantRole"], "primary");
  EXPECT_EQ(s["threadsInitiated"], 2);  // p and r start with the contact
  EXPECT_EQ(s["totalMessages"], 31);
  EXPECT_EQ(s["messagesSent"], 5);
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  // Built without an owner and without people, the report has neither an ownerNotice nor an
  // addresses key.
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "displayName", "generatedAt", "kivrelVersion",
                                            "coverage", "summary", "frequencyTrend",
                                            "threadHistory", "sharedCounterparties",
                                            "subjectClusters", "documentExchange"}));
}

TEST(RelationshipReportTest, DominantRoleTiesGoPrimaryThenMixedThenObserver) {
  // Ten-message threads: the contact sends 4 (primary), 2 (mixed) or none (observer).
  const std::map<std::string, int> sent = {{"primary", 4}, {"mixed", 2}, {"observer", 0}};
  // The order of the roles varies so that a tie cannot be settled by whichever thread comes first.
  // The last case is no tie: two observers outnumber one mixed, although observer ranks lowest.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"mixed", "observer"}, "mixed"},
      {{"observer", "mixed"}, "mixed"},
      {{"mixed", "primary"}, "primary"},
      {{"observer", "primary", "mixed"}, "primary"},
      {{"observer", "mixed", "observer", "mixed"}, "mixed"},
      {{"observer", "observer", "mixed"}, "observer"},
  };
  for (const auto& [roles, dominant] : cases) {
    std::vector<Msg> all;
    std::vector<std::string> roots;
    for (std::size_t i = 0; i < roles.size(); ++i) {
      // Thread i gets the letter a, b, c and so on as its prefix, and its root is that letter
      // followed by 1.
      const std::string prefix(1, static_cast<char>('a' + i));
      auto c = chain(prefix, 10, sent.at(roles[i]), kContact, static_cast<int>(i) + 1);
      all.insert(all.end(), c.begin(), c.end());
      roots.push_back(prefix + "1");
    }
    const Mailbox box(all);
    const auto threads = box.threads(roots);
    const ordered_json report =
        build_relationship_report(kContact, threads, "", ordered_json::object(), "t");
    // Confirms that each chain really got the role it was built for; without this the dominant
    // role below could be right by accident.
    EXPECT_EQ(column(report["threadHistory"], "role"), roles);
    EXPECT_EQ(report["summary"]["dominantRole"], dominant) << ::testing::PrintToString(roles);
  }
}

TEST(RelationshipReportTest, NoThreadsGiveAnEmptyReport) {
  const ordered_json report = build_relationship_report(
      "nobody@x.com", {}, "", ordered_json{{"indexedAt", nullptr}}, "2025-01-01T00:00:00");
  // With no message to take a name from, the address stands in for it.
  EXPECT_EQ(report["displayName"], "nobody@x.com");
  // The summary is null when there are no threads, while the list sections are empty arrays, so a
  // reader has to test the summary before looking inside it.
  EXPECT_TRUE(report["summary"].is_null());
  for (const char* key : {"frequencyTrend", "threadHistory", "sharedCounterparties",
                          "subjectClusters", "documentExchange"})
    EXPECT_EQ(report[key], ordered_json::array()) << key;
  // The version text is spelled out here, so a change of the reported version has to be made in
  // this line too.
  EXPECT_EQ(report["kivrelVersion"], "1.4.4");
}

TEST(RelationshipReportTest, CounterpartiesNeedTwoThreadsAndNeverTheOwner) {
  const Mailbox box({
      {"a1", jan(1), kContact, {"Me <ME@own.com>", "Pat <pat@x.com>", "solo@x.com"}},
      {"a2", jan(2), "Pat Long <pat@x.com>", {kContact}, {}, {}, "a1"},
      {"b1", jan(3), kContact, {"me@own.com", "pat@x.com"}, {}, {"Bea <bea@x.com>"}},
      {"c1", jan(4), "bea@x.com", {kContact}, {"P. <pat@x.com>"}},
  });
  const auto threads = box.threads({"a1", "b1", "c1"});
  const ordered_json rows = _build_shared_counterparties(kContact, threads, "me@own.com");
  // pat in three threads, bea in two (once only as Bcc), solo in one, the owner never.
  EXPECT_EQ(rows, ordered_json::parse(R"([
      {"email":"pat@x.com","displayName":"P.","sharedThreads":3},
      {"email":"bea@x.com","displayName":"bea@x.com","sharedThreads":2}])"));
}

TEST(RelationshipReportTest, SubjectWords) {
  struct Case {
    std::vector<std::string> subjects;
    std::string rows;  // word:count ...
  };
  // Reply and forward prefixes are removed even when repeated, and case is ignored. Common words
  // such as the, and and thanks are dropped, as are pieces under three characters: q3, and the r,
  // na and ve left over when accented letters split a word. Three letters are enough, as one, two,
  // six and ten show.
  const std::vector<Case> cases = {
      {{"RE: Budget review", "Fwd: budget review", "Budget"}, "budget:3 review:2"},
      {{"Re: RE: Budget"}, "budget:1"},
      {{"The plan and thanks", "Q3 forecast"}, "plan:1 forecast:1"},
      {{"Café résumé naïve"}, "caf:1 sum:1"},               // accented letters separate words
      {{"tr:Zeta alpha", "alpha zeta"}, "zeta:2 alpha:2"},  // ties keep first-met order
      {{"one two six ten"}, "one:1 two:1 six:1 ten:1"},
  };
  for (const Case& c : cases) {
    std::vector<Msg> msgs;
    std::vector<std::string> ids;
    // Each subject starts a thread of its own, since no reply id is given, and the ids keep the
    // listed order that decides ties.
    for (std::size_t i = 0; i < c.subjects.size(); ++i) {
      ids.push_back("s" + std::to_string(i));
      msgs.push_back({ids.back(),
                      jan(1 + static_cast<int>(i)),
                      kContact,
                      {"a@b.c"},
                      {},
                      {},
                      "",
                      c.subjects[i]});
    }
    const Mailbox box(msgs);
    std::string got;
    for (const auto& row : _build_subject_clusters(box.threads(ids)))
      got += (got.empty() ? "" : " ") + row["word"].get<std::string>() + ":" +
             std::to_string(row["count"].get<int>());
    EXPECT_EQ(got, c.rows) << c.subjects[0];
  }
  // At most fifteen words, most frequent first.
  std::vector<Msg> msgs;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    std::string subject;
    // Subject i holds the words wax, wbx and so on up to its own letter, so the word at position w
    // occurs in 20 - w subjects and no two counts are equal.
    for (int w = 0; w <= i; ++w) subject += std::string("w") + static_cast<char>('a' + w) + "x ";
    ids.push_back("m" + std::to_string(i));
    msgs.push_back({ids.back(), jan(1 + i), kContact, {"a@b.c"}, {}, {}, "", subject});
  }
  const ordered_json rows = _build_subject_clusters(Mailbox(msgs).threads(ids));
  ASSERT_EQ(rows.size(), 15u);
  EXPECT_EQ(rows[0], (ordered_json{{"word", "wax"}, {"count", 20}}));
  // The fifteenth word has position 14 and occurs 20 - 14 = 6 times; the five rarer words are cut
  // off.
  EXPECT_EQ(rows[14]["count"], 6);
}

TEST(RelationshipReportTest, DocumentsOncePerNameAndSize) {
  const Mailbox box({
      {"d1",
       jan(1),
       kContact,
       {"a@b.c"},
       {},
       {},
       "",
       "Plan",
       {{"Plan.docx", 100}, {"logo.png", 5}, {"Notes.txt", std::nullopt}}},
      {"d2",
       jan(3),
       "a@b.c",
       {kContact},
       {},
       {},
       "d1",
       "Fwd: Plan",
       {{" plan.DOCX ", 100}, {"notes.txt", std::nullopt}, {"Plan.docx", 101}}},
      {"d3", jan(2), "a@b.c", {"z@b.c"}, {}, {kContact}, "d1", "", {{"Hidden.pdf", 1}}},
      {"d4", "", "a@b.c", {kContact}, {}, {}, "d1", "", {{"early.pdf", 7}}},
  });
  // Names are compared without outer blanks and case, so " plan.DOCX " with size 100 repeats the
  // first Plan.docx, while size 101 makes a document of its own. logo.png is left out.
  const ordered_json rows = _build_contact_document_exchange(kContact, box.threads({"d1"}));
  // The forwarded copy is the same document (name, size), the unknown sizes one value; the Bcc
  // copy is neither sent nor received; the undated message sorts first.
  EXPECT_EQ(column(rows, "filename"),
            (std::vector<std::string>{"early.pdf", "Plan.docx", "Notes.txt", "Plan.docx"}));
  // A repeated document keeps the direction of its first copy: Plan.docx with size 100 was sent on
  // day 1 and stays sent, although it came back on day 3.
  EXPECT_EQ(column(rows, "direction"),
            (std::vector<std::string>{"received", "sent", "sent", "received"}));
  EXPECT_EQ(column(rows, "size"), (std::vector<std::string>{"7", "100", "null", "101"}));
  EXPECT_EQ(rows[1]["threadId"], "d1");
  EXPECT_EQ(rows[1]["threadSubject"], "Plan");
  // An undated message gives an empty string here, not null.
  EXPECT_EQ(rows[0]["sentAt"], "");
}

// An index held in memory. Positions in entries serve as the index numbers:
// entries_with_participant() returns them, and the other two methods take them back without a
// range check.
class FakeIndex : public ContactIndex {
 public:
  struct Entry {
    std::string last;
    std::shared_ptr<const ThreadNode> root;
    // Decides the match by itself; the address passed to the lookup is ignored.
    bool with_contact;
  };
  std::vector<Entry> entries;
  std::vector<std::size_t> entries_with_participant(std::string_view) const override {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].with_contact) out.push_back(i);
    return out;
  }
  // The view points into the entry's own string, so entries must not change while it is in use.
  std::string_view last_timestamp(std::size_t i) const override { return entries[i].last; }
  std::shared_ptr<const ThreadNode> find_root(std::size_t i) const override {
    return entries[i].root;
  }
};

TEST(RelationshipReportTest, ContactThreadsWithinTheWindow) {
  const Mailbox box({{"n", "2025-06-01T00:00:00", kContact},
                     {"o", "2025-04-01T00:00:00", kContact},
                     {"f", "2025-05-31T00:00:00", kContact},
                     {"u", "", kContact},
                     {"x", "2025-06-01T00:00:00", "else@x.com"}});
  FakeIndex index;
  // The timestamps are set by hand and need not equal those of the messages: o is stored as
  // 2025-05-30 although its mail is from April.
  index.entries = {{"2025-06-01T00:00:00", box.root("n"), true},
                   {"2025-05-30T23:59:59", box.root("o"), true},  // 31 days before now
                   {"2025-05-31T00:00:00", box.root("f"), true},  // the window's first day
                   {"2025-05-31T00:00:00", box.root("x"), false},
                   {"", box.root("u"), true},
                   {"2025-06-02T00:00:00", nullptr, true}};  // root not found
  // 2025-06-30T12:00:00 UTC: the cut-off date for 30 days is 2025-05-31.
  const auto now = std::chrono::sys_days(std::chrono::year{2025} / 6 / 30) + std::chrono::hours(12);
  // June 30 minus 30 days is May 31. As text, "2025-05-31T00:00:00" sorts after the shorter
  // "2025-05-31", so a thread last active at midnight of that day is inside the window.
  EXPECT_EQ(cutoff_date_text(30, now), "2025-05-31");
  std::vector<std::string> ids;
  for (const auto& r : _get_contact_threads(kContact, 30, &index, now))
    ids.push_back(thread_id_of(*r));
  // o is one day too old, x is not the contact's, and the entry with a null root is skipped. u
  // stays although its empty timestamp would sort before any cut-off, so undated threads are kept
  // on purpose.
  EXPECT_EQ(ids, (std::vector<std::string>{"n", "f", "u"}));
  // An empty contact or a null index gives an empty list instead of an error.
  EXPECT_TRUE(_get_contact_threads("", 30, &index, now).empty());
  EXPECT_TRUE(_get_contact_threads(kContact, 30, nullptr, now).empty());
  // Windows far beyond any mail keep the date text four digits long.
  EXPECT_EQ(cutoff_date_text(100'000'000, now).size(), 10u);
  // A hundred million days is over 270,000 years, far outside four-digit years. Comparing dates as
  // text needs a fixed width, so the result has to stay within that range; a negative window
  // reaches into the future and ends near the upper limit.
  EXPECT_LT(cutoff_date_text(100'000'000, now), "0100");
  EXPECT_GT(cutoff_date_text(-100'000'000, now), "9000");
  EXPECT_EQ(cutoff_date_text(-100'000'000, now).size(), 10u);
}

}  // namespace
}  // namespace kivrel
