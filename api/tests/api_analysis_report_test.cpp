// The relationship report and the project brief on a live server.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "api_test_support.h"

namespace kivrel::api {
namespace {

using testing::Ev;
using testing::LiveServer;
using Json = nlohmann::ordered_json;

// The local form of a time `days` days before now, as the indexer stores timestamps.
std::string days_ago(int days) {
  const auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// A contact whose address holds a slash, a project thread waiting on a reply from the client,
// and an old thread outside the default window.
std::vector<EventRecord> fixture() {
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
  const Json report = s.json("/relationship-intelligence/Team%2FSales@ACME.com?days=3650");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("REL-INTEL: email=team/sales@acme.com threads=2 messages=4 days=3650"),
            std::string::npos)
      << log;
  EXPECT_EQ(report["email"], "team/sales@acme.com");
  EXPECT_EQ(report["displayName"], "Sales Team <team/sales@acme.com>");
  EXPECT_EQ(report["summary"]["threadsInitiated"], 2);
  EXPECT_EQ(report["coverage"]["earliestEvent"], "2019-05-01T10:00:00");
  // The owner is never a counterparty; ann shares only one thread.
  EXPECT_EQ(report["sharedCounterparties"], Json::array());
  EXPECT_EQ(report["documentExchange"].size(), 2u);
  // A raw slash in the path is the same address; the default window leaves the 2019 thread out.
  const Json recent = s.json("/relationship-intelligence/team/sales@acme.com");
  EXPECT_EQ(recent["summary"]["totalThreads"], 1);
  EXPECT_EQ(recent["threadHistory"][0]["role"], "primary");
  const Json nobody = s.json("/relationship-intelligence/nobody@nowhere.com");
  EXPECT_TRUE(nobody["summary"].is_null());
  EXPECT_EQ(nobody["displayName"], "nobody@nowhere.com");
}

TEST(RelationshipRoute, PlainErrorsAndDaysValidation) {
  LiveServer s;
  EXPECT_EQ(s.json("/relationship-intelligence/ann@client.com", 503),
            (Json{{"detail", "Data not yet loaded — please wait for indexing to complete"}}));
  EXPECT_EQ(s.json("/project-brief", 503), (Json{{"detail", "Data not yet loaded"}}));
  serve_fixture(s);
  EXPECT_EQ(s.json("/relationship-intelligence/%20%09", 400),
            (Json{{"detail", "Email address required"}}));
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
      EXPECT_EQ(Json::parse(brief->body)["detail"][0]["loc"], (Json{"query", "days"}));
    }
  }
  const auto unauthorised = s.get("/project-brief", false);
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 401);
}

TEST(ProjectBriefRoute, ScopeOpenItemsAndLogLine) {
  LiveServer s;
  serve_fixture(s);
  ::testing::internal::CaptureStderr();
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
  EXPECT_EQ(brief["openItems"][0]["threadId"], "p1");
  EXPECT_EQ(brief["openItems"][0]["daysSinceLastOutbound"], 10);
  ASSERT_EQ(brief["timeline"].size(), 1u);
  EXPECT_TRUE(brief["timeline"][0]["hasOpenItem"]);
  EXPECT_EQ(brief["partyRegister"][0]["email"], "me@home.net");
  ASSERT_EQ(brief["documentInventory"].size(), 1u);
  EXPECT_EQ(brief["documentInventory"][0]["versionCount"], 2);

  // Every thread of the window, and one far back.
  EXPECT_EQ(s.json("/project-brief")["scope"]["threadCount"], 2);
  EXPECT_EQ(s.json("/project-brief?days=36500")["scope"]["threadCount"], 3);
  const Json none = s.json("/project-brief?q=nothing-like-this");
  EXPECT_EQ(none["scope"]["threadCount"], 0);
  EXPECT_EQ(none["coverage"]["latestEvent"].is_string(), true);
}

TEST(ReportPages, ServedWithoutTokenOr404WithTheirOwnText) {
  LiveServer s;
  struct Page {
    std::string path, file, missing;
  };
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
    expected.replace(expected.find("{path}"), 6, (s.resources().path() / p.file).string());
    EXPECT_EQ(missing->body, expected);
    s.resources().write(p.file, "<html><head></head><body>report</body></html>");
    const auto page = s.get(p.path, false);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200) << p.path;
    EXPECT_NE(page->body.find("window.KIVREL_TOKEN = \"" + s.token() + "\";"), std::string::npos);
  }
  const auto extra = s.get("/project-brief-report-extra", false);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, 404);  // past the token check, no such route
}

}  // namespace
}  // namespace kivrel::api
