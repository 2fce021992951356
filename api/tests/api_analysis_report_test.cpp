// The relationship report and the project brief on a live server.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "api_test_support.h"

namespace kivrel::api {
namespace {

using testing::days_ago;
using testing::Ev;
using testing::LiveServer;
using Json = nlohmann::ordered_json;

// A contact whose address holds a slash, a project thread waiting on a reply from the client,
// and an old thread outside the default window.
std::vector<EventRecord> fixture() {
  // p1 to p3 form one thread through their reply_to chain; q1 and q2 stand alone. Dates from
  // days_ago() keep the budget thread and the Lunch message inside a 365-day window whenever the
  // tests run, while q1 has a fixed date in 2019. The counts expected below are derived from this
  // list, so a new message here can change several tests.
  return {
      Ev("p1")
          .subject("Budget review")
          .from("team/sales@acme.com", "Sales Team")
          .to("me@home.net")
          .cc("ann@client.com")
          .at(days_ago(20))
          .message_id("<p1>")
          .attach("Budget_v1.xlsx", 100),
      Ev("p2")
          .subject("RE: Budget review")
          .from("ann@client.com", "Ann")
          .to("me@home.net")
          .at(days_ago(15))
          .message_id("<p2>")
          .reply_to("<p1>"),
      Ev("p3")
          .subject("RE: Budget review")
          .from("ME@home.net", "Me")
          .to("ann@client.com", "Ann")
          .cc("team/sales@acme.com")
          .at(days_ago(10))
          .message_id("<p3>")
          .reply_to("<p2>")
          .body("Any news on the budget?")
          .attach("Budget_v2.xlsx", 120),
      Ev("q1")
          .subject("Budget 2019")
          .from("team/sales@acme.com")
          .to("me@home.net")
          .at("2019-05-01T10:00:00")
          .message_id("<q1>"),
      Ev("q2")
          .subject("Lunch")
          .from("bob@other.org")
          .to("me@home.net")
          .at(days_ago(3))
          .message_id("<q2>"),
  };
}

void serve_fixture(LiveServer& s) {
  s.data().write("config.json", R"({"mailbox": {"account_name": " Me@Home.net "}})");
  s.write_snapshot(fixture());
}

TEST(RelationshipRoute, AddressIsTheDecodedRestOfThePath) {
  LiveServer s;
  serve_fixture(s);
  ::testing::internal::CaptureStderr();
  // %2F must come out as a slash inside the address, and the capitals must be lowered in both the
  // log line and the answer.
  const Json report = s.json("/relationship-intelligence/Team%2FSales@ACME.com?days=3650");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The 4 messages are p1 to p3 and q1. p2 counts although it does not name the address at all:
  // messages are counted by whole threads.
  EXPECT_NE(log.find("REL-INTEL: email=team/sales@acme.com threads=2 messages=4 days=3650"),
            std::string::npos)
      << log;
  EXPECT_EQ(report["email"], "team/sales@acme.com");
  // q1 gives no name for this sender, so the name has to come from p1.
  EXPECT_EQ(report["displayName"], "Sales Team <team/sales@acme.com>");
  // The address sent the first message of both threads, p1 and q1.
  EXPECT_EQ(report["summary"]["threadsInitiated"], 2);
  EXPECT_EQ(report["coverage"]["earliestEvent"], "2019-05-01T10:00:00");
  // The owner is never a counterparty; ann shares only one thread.
  EXPECT_EQ(report["sharedCounterparties"], Json::array());
  // Budget_v1.xlsx and Budget_v2.xlsx are two entries here; the project brief folds them into one
  // document with two versions.
  EXPECT_EQ(report["documentExchange"].size(), 2u);
  // A raw slash in the path is the same address; the default window leaves the 2019 thread out.
  const Json recent = s.json("/relationship-intelligence/team/sales@acme.com");
  EXPECT_EQ(recent["summary"]["totalThreads"], 1);
  // The role is primary though p3 has the address only in Cc, because it sent p1.
  EXPECT_EQ(recent["threadHistory"][0]["role"], "primary");
  // An unknown address is not an error: the summary is null and the display name falls back to the
  // address itself.
  const Json nobody = s.json("/relationship-intelligence/nobody@nowhere.com");
  EXPECT_TRUE(nobody["summary"].is_null());
  EXPECT_EQ(nobody["displayName"], "nobody@nowhere.com");
}

TEST(RelationshipRoute, PlainErrorsAndDaysValidation) {
  LiveServer s;
  // The two 503 checks must run before serve_fixture(), since the same running server answers with
  // data once the snapshot is written. The two routes word the error differently.
  EXPECT_EQ(s.json("/relationship-intelligence/ann@client.com", 503),
            (Json{{"detail", "Data not yet loaded — please wait for indexing to complete"}}));
  EXPECT_EQ(s.json("/project-brief", 503), (Json{{"detail", "Data not yet loaded"}}));
  serve_fixture(s);
  // %20%09 decodes to a blank and a tab, which trim to nothing.
  EXPECT_EQ(s.json("/relationship-intelligence/%20%09", 400),
            (Json{{"detail", "Email address required"}}));
  // A fraction, an exponent, letters and an empty value give 422. A negative number and one far
  // beyond 32 bits still give 200, so the window calculation has to cope with both.
  const std::vector<std::pair<std::string, int>> days = {
      {"abc", 422}, {"1.5", 422}, {"", 422},   {"3e2", 422},
      {"30", 200},  {"-5", 200},  {"+7", 200}, {"99999999999999", 200}};
  for (const auto& [value, status] : days) {
    const auto rel = s.get("/relationship-intelligence/ann@client.com?days=" + value);
    const auto brief = s.get("/project-brief?days=" + value);
    ASSERT_TRUE(rel && brief);
    EXPECT_EQ(rel->status, status) << value;
    EXPECT_EQ(brief->status, status) << value;
    if (status == 422) {
      // Two plain strings in braces make a JSON array; the doubled braces around "detail" above
      // make an object with one key.
      EXPECT_EQ(Json::parse(brief->body)["detail"][0]["loc"], (Json{"query", "days"}));
    }
  }
  // Passing false sends the request without the token.
  const auto unauthorised = s.get("/project-brief", false);
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 401);
}

TEST(ProjectBriefRoute, ScopeOpenItemsAndLogLine) {
  LiveServer s;
  serve_fixture(s);
  ::testing::internal::CaptureStderr();
  // The domain matches client.com despite its leading @ and its capitals, yet the log line and the
  // scope repeat it as typed. q1 also has Budget in its subject, but it is outside the 365 days
  // and has no client.com address, hence one thread.
  const Json brief = s.json("/project-brief?q=budget&domain=@CLIENT.com");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("PROJECT-BRIEF: q='budget' domain='@CLIENT.com' days=365 threads=1 "
                     "messages=3"),
            std::string::npos)
      << log;
  EXPECT_EQ(brief["scope"], Json::parse(R"({"q":"budget","domain":"@CLIENT.com","days":365,
                                            "threadCount":1,"messageCount":3})"));
  // The owner wrote last, ten days ago, after two messages: an open item, marked on the timeline.
  ASSERT_EQ(brief["openItems"].size(), 1u);
  // The thread goes by the id of its first message.
  EXPECT_EQ(brief["openItems"][0]["threadId"], "p1");
  EXPECT_EQ(brief["openItems"][0]["daysSinceLastOutbound"], 10);
  ASSERT_EQ(brief["timeline"].size(), 1u);
  EXPECT_TRUE(brief["timeline"][0]["hasOpenItem"]);  // oldest first: the budget thread
  EXPECT_EQ(brief["partyRegister"][0]["email"], "me@home.net");
  ASSERT_EQ(brief["documentInventory"].size(), 1u);
  EXPECT_EQ(brief["documentInventory"][0]["versionCount"], 2);

  // Every thread of the window, and one far back.
  EXPECT_EQ(s.json("/project-brief")["scope"]["threadCount"], 2);
  // The default window holds the budget and Lunch threads; 36500 days, about a century, adds q1.
  EXPECT_EQ(s.json("/project-brief?days=36500")["scope"]["threadCount"], 3);
  const Json none = s.json("/project-brief?q=nothing-like-this");
  EXPECT_EQ(none["scope"]["threadCount"], 0);
  // Coverage describes the whole mailbox and not the scope, so it is filled even when no thread
  // matches.
  EXPECT_EQ(none["coverage"]["latestEvent"].is_string(), true);
}

// Evidence of 2001, indexed in January 2002, with one spam message dated 2099: the owner waits
// on Kim in a budget thread; Kim also wrote in May.
void serve_old_mailbox(LiveServer& s) {
  s.data().write("config.json", R"({"mailbox": {"account_name": "me@corp.com"}})");
  // These are three threads: o1 to o4, m1, and spam. o4 is the owner's unanswered last word, which
  // makes the budget thread an open item.
  SnapshotDocument doc = testing::document({
      Ev("o1")
          .subject("Budget 2002")
          .from("kim@client.com", "Kim")
          .to("me@corp.com")
          .at("2001-11-20T09:00:00")
          .message_id("<o1>"),
      Ev("o2")
          .subject("RE: Budget 2002")
          .from("me@corp.com")
          .to("kim@client.com")
          .at("2001-11-22T09:00:00")
          .message_id("<o2>")
          .reply_to("<o1>"),
      Ev("o3")
          .subject("RE: Budget 2002")
          .from("kim@client.com")
          .to("me@corp.com")
          .at("2001-11-26T09:00:00")
          .message_id("<o3>")
          .reply_to("<o2>"),
      Ev("o4")
          .subject("RE: Budget 2002")
          .from("me@corp.com")
          .to("kim@client.com", "Kim")
          .at("2001-12-04T16:30:00")
          .message_id("<o4>")
          .reply_to("<o3>")
          .body("Any news?"),
      Ev("m1")
          .subject("Spring plans")
          .from("kim@client.com")
          .to("me@corp.com")
          .at("2001-05-02T10:00:00")
          .message_id("<m1>"),
      Ev("spam")
          .subject("You won")
          .from("spam@junk.biz")
          .to("me@corp.com")
          .at("2099-01-01T00:00:00")
          .message_id("<spam>"),
  });
  // This time sets the spam apart: a message dated after the export is not taken as the newest, so
  // o4 is. The same value comes back as indexedAt.
  doc.export_metadata["export_time"] = "2002-01-10T12:00:00";
  s.write_snapshot(doc);
}

// An answer with its generation time (which moves on every call) blanked.
std::string stable_body(const LiveServer& s, const std::string& path) {
  // ASSERT macros work only in functions returning void, so a failed request is recorded with
  // EXPECT and an empty string is returned before res is used.
  const auto res = s.get(path);
  EXPECT_TRUE(res && res->status == 200) << path;
  if (!res) return {};
  Json body = Json::parse(res->body);
  EXPECT_TRUE(body.contains("generatedAt"));
  // Assigning to an existing key keeps its place in an ordered_json, so the dump can still be
  // compared byte for byte.
  body["generatedAt"] = "-";
  return body.dump();
}

TEST(ReportsAsOf, OldMailboxCountedFromItsNewestMessage) {
  LiveServer s;
  serve_old_mailbox(s);
  // The default still counts from today: byte for byte the answers the reports always gave.
  EXPECT_EQ(
      stable_body(s, "/project-brief"),
      R"({"scope":{"q":"","domain":"","days":365,"threadCount":1,"messageCount":1},)"
      R"("generatedAt":"-","kivrelVersion":"1.4.4","coverage":{"indexedAt":)"
      R"("2002-01-10T12:00:00","earliestEvent":"2001-05-02T10:00:00","latestEvent":)"
      R"("2099-01-01T00:00:00","indexMonths":1189},"partyRegister":[{"email":"spam@junk.biz",)"
      R"("displayName":"","role":"primary","sentCount":1,"toCount":0,"ccCount":0,"total":1,)"
      R"("threadCount":1,"firstSeen":"2099-01-01T00:00:00","lastSeen":"2099-01-01T00:00:00"},)"
      R"({"email":"me@corp.com","displayName":"","role":"primary","sentCount":0,"toCount":1,)"
      R"("ccCount":0,"total":1,"threadCount":1,"firstSeen":"2099-01-01T00:00:00","lastSeen":)"
      R"("2099-01-01T00:00:00"}],"timeline":[{"threadId":"spam","subject":"You won",)"
      R"("firstTs":"2099-01-01T00:00:00","lastTs":"2099-01-01T00:00:00","messageCount":1,)"
      R"("participants":["me@corp.com","spam@junk.biz"],"hasOpenItem":false}],)"
      R"("documentInventory":[],"openItems":[]})");
  // Kim's mail of 2001 is outside the window counted from today, so the summary is null, the lists
  // are empty and even the name "Kim" is not used. indexMonths counts months of 30 days:
  // 2001-05-02 to 2099-01-01 is about 35,673 days, and 35,673 / 30 gives 1189, where calendar
  // months would give 1172.
  EXPECT_EQ(stable_body(s, "/relationship-intelligence/kim@client.com"),
            R"({"email":"kim@client.com","displayName":"kim@client.com","generatedAt":"-",)"
            R"("kivrelVersion":"1.4.4","coverage":{"indexedAt":"2002-01-10T12:00:00",)"
            R"("earliestEvent":"2001-05-02T10:00:00","latestEvent":"2099-01-01T00:00:00",)"
            R"("indexMonths":1189},"summary":null,"frequencyTrend":[],"threadHistory":[],)"
            R"("sharedCounterparties":[],"subjectClusters":[],"documentExchange":[]})");
  // Without the parameter the answer must not gain an asOf key; the two exact comparisons above
  // check the same for the reports.
  EXPECT_FALSE(s.json("/audit-trail/o1").contains("asOf"));

  // Counted from the newest message (the spam after the indexing run left out): the budget
  // thread is open, written last at that very moment; May lies outside 90 days. The spam stays
  // in, as later mail does: a window has no end.
  const Json brief = s.json("/project-brief?asOf=latest&days=90");
  // Going back 90 days from 4 December: 4 to 30 November, 30 to 31 October, 31 to 30 September and
  // 25 more to 5 September.
  EXPECT_EQ(brief["asOf"], Json::parse(R"({"requested":"latest","time":"2001-12-04T16:30:00",
      "newestMessage":"2001-12-04T16:30:00","windowStart":"2001-09-05"})"));
  EXPECT_EQ(brief["scope"]["threadCount"], 2);
  ASSERT_EQ(brief["openItems"].size(), 1u);
  EXPECT_EQ(brief["openItems"][0]["threadId"], "o1");
  EXPECT_EQ(brief["openItems"][0]["daysSinceLastOutbound"], 0);
  EXPECT_TRUE(brief["timeline"][0]["hasOpenItem"]);  // oldest first: the budget thread

  // As of a day: its end in local time; the open item has waited since 4 December.
  const Json dated = s.json("/project-brief?asOf=2001-12-14&days=365");
  EXPECT_EQ(dated["asOf"]["time"], "2001-12-14T23:59:59.999999");
  // No 29 February lies between, so 365 days lead to the same day of the year before.
  EXPECT_EQ(dated["asOf"]["windowStart"], "2000-12-14");
  // The budget thread, the May message and the spam, which is later than the chosen day but still
  // counted.
  EXPECT_EQ(dated["scope"]["threadCount"], 3);
  // From 4 December 16:30 to the end of 14 December is ten days and some hours; only whole days
  // count.
  EXPECT_EQ(dated["openItems"][0]["daysSinceLastOutbound"], 10);
  const Json rel = s.json("/relationship-intelligence/Kim@Client.com?asOf=latest");
  EXPECT_EQ(rel["summary"]["totalThreads"], 2);
  // With no days given, the default of 365 applies, counted from 2001-12-04. The May message is
  // inside, which makes two threads.
  EXPECT_EQ(rel["asOf"]["windowStart"], "2000-12-04");
  // Sixty days before 1 June is 2 April, so the message of 2 May is in. The budget thread begins
  // only in November but counts too, because nothing later is cut off.
  EXPECT_EQ(
      s.json("/relationship-intelligence/kim@client.com?asOf=2001-06-01&days=60")["summary"]
                                                                                 ["totalThreads"],
      2);
  // The window starts on 1 December: o4 of 4 December brings in the budget thread, and the May
  // message is out.
  EXPECT_EQ(
      s.json("/relationship-intelligence/kim@client.com?asOf=2001-12-31&days=30")["summary"]
                                                                                 ["totalThreads"],
      1);
  // Today, asked for: the same counts as the default, and the record to tell the pages.
  const Json now = s.json("/project-brief?asOf=NOW");
  // Only the scopes are compared, since the generation time differs between the two calls.
  EXPECT_EQ(now["scope"], s.json("/project-brief")["scope"]);
  EXPECT_EQ(now["asOf"]["requested"], "now");
  // The newest message is reported even when counting from today, and again it is not the spam of
  // 2099.
  EXPECT_EQ(now["asOf"]["newestMessage"], "2001-12-04T16:30:00");
  // The whole object is compared, so the audit trail's record must have no windowStart, unlike
  // that of the reports.
  const Json trail = s.json("/audit-trail/o1?asOf=latest");
  EXPECT_EQ(trail["asOf"], Json::parse(R"({"requested":"latest","time":"2001-12-04T16:30:00",
      "newestMessage":"2001-12-04T16:30:00"})"));
}

TEST(ReportsAsOf, UnknownValuesAreRefusedBeforeTheReportRuns) {
  LiveServer s;
  const Json refused = {
      {"detail", "asOf must be now, latest or a date written YYYY-MM-DD (years 1900 to 2199)"}};
  // Refused even before anything is loaded.
  EXPECT_EQ(s.json("/project-brief?asOf=yesterday", 400), refused);
  // With data loaded, the refusals below cannot come from an empty server.
  serve_old_mailbox(s);
  // An empty value is refused, not taken as the default. 2001-02-30 has the right form but is no
  // real day, 2001-12-4 lacks a digit, %FF is not valid UTF-8, and latest%00 must be compared at
  // its full length, not only up to the zero byte.
  for (const char* value : {"yesterday", "", "2001-02-30", "2001-12-4", "12/04/2001", "%FF",
                            "latest%00", "1800-01-01"}) {
    for (const std::string route :
         {"/project-brief?asOf=", "/relationship-intelligence/kim@client.com?asOf=",
          "/audit-trail/o1?asOf="}) {
      EXPECT_EQ(s.json(route + value, 400), refused) << route << value;
    }
  }
  // A bad number of days is still the framework's validation answer.
  EXPECT_EQ(s.get("/project-brief?days=x&asOf=x")->status, 422);
}

TEST(ReportPages, ServedWithoutTokenOr404WithTheirOwnText) {
  LiveServer s;
  struct Page {
    std::string path, file, missing;
  };
  // The extra path segments and the invalid days=x must not matter: the page is served without
  // checking them.
  const std::vector<Page> pages = {
      {"/relationship-intelligence-report/team/sales@acme.com",
       "kivrel_relationship_intelligence.html",
       "<h1>Relationship Intelligence report page not "
       "found</h1><p>kivrel_relationship_intelligence.html "
       "not found at: {path}</p><p>This file will be added in KD-10 step 2.</p>"},
      {"/project-brief-report?q=a&days=x", "kivrel_project_brief.html",
       "<h1>Project Brief report page not found</h1><p>kivrel_project_brief.html not found at: "
       "{path}</p><p>This file will be added in KD-7 step 2.</p>"},
  };
  for (const Page& p : pages) {
    const auto missing = s.get(p.path, false);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    std::string expected = p.missing;
    // 6 is the length of "{path}". Each text must contain it, as replace() throws when find()
    // returns npos.
    expected.replace(expected.find("{path}"), 6, (s.resources().path() / p.file).string());
    EXPECT_EQ(missing->body, expected);
    // The file appears while the server is running, and the next request must find it, so an
    // earlier miss must not be remembered.
    s.resources().write(p.file, "<html><head></head><body>report</body></html>");
    const auto page = s.get(p.path, false);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200) << p.path;
    // The request carried no token, yet the page contains it, so that its script can call the
    // routes that need one.
    EXPECT_NE(page->body.find("window.KIVREL_TOKEN = \"" + s.token() + "\";"), std::string::npos);
  }
  // The brief's page file exists by now, so a route that matched only the beginning of the path
  // would answer 200.
  const auto extra = s.get("/project-brief-report-extra", false);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, 404);  // past the token check, no such route
}

}  // namespace
}  // namespace kivrel::api
