// The audit-trail routes on a live server, and the report scope over a real load.

#include <gtest/gtest.h>

#include "api/loading/snapshot_loader.h"
#include "api/report/report_scope_index.h"
#include "api_test_support.h"

namespace kivrel::api {
namespace {

using testing::Ev;
using testing::LiveServer;
using Json = nlohmann::ordered_json;

// 37 characters, longer than the 20 that the log line shows.
const std::string kLongId = "abcdefghijklmnopqrstuvwxyz-0123456789";

// Three linked messages and one that stands alone. c2 replies to c1 and c3 to c2, and the thread
// goes by the id of its first event, `kLongId`. Only c3 has a body text set, and "lunch" has an
// empty subject for the placeholder check.
std::vector<EventRecord> report_fixture() {
  return {
      Ev(kLongId)
          .subject("Contract")
          .from("ann@acme.com", "Ann")
          .to("me@home.net")
          .at("2025-01-01T10:00:00")
          .message_id("<c1>")
          .attach("Contract_v1.docx", 1000),
      Ev("c2")
          .subject("Re: Contract")
          .from("me@home.net", "Me")
          .to("ann@acme.com")
          .cc("boss@acme.com")
          .at("2025-01-02T10:00:00")
          .message_id("<c2>")
          .reply_to("<c1>")
          .attach("Contract_v2.docx", 1100),
      Ev("c3")
          .subject("Re: Contract")
          .from("ann@acme.com", "Ann")
          .to("me@home.net")
          .at("2025-01-03T09:00:00")
          .message_id("<c3>")
          .reply_to("<c2>")
          .body("Signed copy attached"),
      Ev("lunch").subject("").from("bob@other.org").to("me@home.net").at("2025-01-05T12:00:00"),
  };
}

TEST(AuditTrailRoute, AnswersTheTrailAndLogsOneLine) {
  LiveServer s;
  s.write_snapshot(report_fixture());
  ::testing::internal::CaptureStderr();
  const Json trail = s.json("/audit-trail/" + kLongId);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The id is cut to its first 20 characters, a to t. The three actors are Ann, Me and the boss,
  // who is only copied in.
  EXPECT_NE(log.find("AUDIT-TRAIL: thread=abcdefghijklmnopqrst... messages=3 actors=3"),
            std::string::npos)
      << log;
  EXPECT_EQ(trail["threadId"], kLongId);
  EXPECT_EQ(trail["subject"], "Contract");
  // From 1 January 10:00 to 3 January 09:00 is 47 hours, which counts as 1 full day.
  EXPECT_EQ(trail["thread"]["dateRangeDays"], 1);
  // Two of the three messages name a predecessor; the first has none.
  EXPECT_EQ(trail["reconstructionSummary"]["rfcLinked"], 2);
  EXPECT_EQ(trail["messages"].size(), 3u);
  EXPECT_EQ(trail["messages"][2]["bodyPreview"], "Signed copy attached");
  ASSERT_EQ(trail["attachmentChains"].size(), 1u);
  // Contract_v1.docx and Contract_v2.docx differ in name but form one chain.
  EXPECT_EQ(trail["attachmentChains"][0]["versionCount"], 2);
  // The boss appears only in a cc field and sends nothing.
  EXPECT_EQ(trail["participants"]["boss@acme.com"]["role"], "observer");
  EXPECT_EQ(s.json("/audit-trail/lunch")["subject"], "(no subject)");
}

TEST(AuditTrailRoute, PlainErrorsForNoDataAndUnknownThreads) {
  LiveServer s;
  EXPECT_EQ(s.json("/audit-trail/x", 503),
            (Json{{"detail", "Data not yet loaded — please wait for indexing to complete"}}));
  // The same server goes from 503 to 404 once a snapshot is there, without a restart.
  s.write_snapshot(report_fixture());
  EXPECT_EQ(s.json("/audit-trail/nope", 404), (Json{{"detail", "Thread not found: nope"}}));
  // `false` leaves the token out. c2 is in the data, so the 401 is about the token, not about an
  // unknown thread.
  const auto unauthorised = s.get("/audit-trail/c2", false);
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 401);
}

// The same URL is asked twice and the page file is written in between, so the 200 shows that the
// file is looked up on request, not just at startup.
TEST(AuditTrailPage, ServedWithoutTokenWithTheTokenInjected) {
  LiveServer s;
  const auto missing = s.get("/audit-trail-report/c2", false);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  const std::string path = (s.resources().path() / "kivrel_audit_trail.html").string();
  EXPECT_EQ(missing->body,
            "<h1>Audit Trail report page not found</h1><p>kivrel_audit_trail.html "
            "not found at: " +
                path + "</p><p>This file will be added in KD-2.</p>");

  s.resources().write("kivrel_audit_trail.html", "<html><head></head><body>x</body></html>");
  const auto page = s.get("/audit-trail-report/c2", false);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("window.KIVREL_TOKEN = \"" + s.token() + "\";"), std::string::npos);
}

TEST(ReportScopeIndex, ScopesAndCoverageOverARealLoad) {
  LiveServer s;
  // The index needs loaded data, so it has to be made after the load below.
  EXPECT_EQ(make_scope_index(s.ctx().data()), nullptr);  // nothing loaded
  s.write_snapshot(report_fixture());
  ASSERT_TRUE(load_data_if_exists(s.ctx()));
  const auto index = make_scope_index(s.ctx().data());
  ASSERT_NE(index, nullptr);
  // A fixed day in place of the system clock keeps the day windows the same whenever the test
  // runs.
  const auto now = std::chrono::sys_days(std::chrono::year{2025} / 1 / 20);
  // Gives the ids in the order the scope returns them, so the checks below cover the order too.
  const auto ids = [&](std::string_view q, std::string_view domain, int days) {
    std::vector<std::string> out;
    for (const auto& root : _scope_threads_for_brief(q, domain, days, index.get(), now))
      out.push_back(root->get_thread_id());
    return out;
  };
  using V = std::vector<std::string>;
  // Newest thread first: lunch is from 5 January, the contract's last message from 3 January.
  EXPECT_EQ(ids("", "", 30), (V{"lunch", kLongId}));
  // Case is ignored, and a match in the body of c3 brings in its whole thread under the first id.
  EXPECT_EQ(ids("SIGNED copy", "", 30), V{kLongId});
  EXPECT_EQ(ids("", "@OTHER.org", 30), V{"lunch"});
  // Query and domain add up: "signed" finds the contract, the domain finds lunch, and either is
  // enough.
  EXPECT_EQ(ids("signed", "other.org", 30), (V{"lunch", kLongId}));
  // 16 days before 20 January is 4 January, which lies between the two threads' last messages.
  EXPECT_EQ(ids("", "", 16), V{"lunch"});  // the contract thread ended on 2025-01-03

  const Json coverage = coverage_of(*s.ctx().data());
  EXPECT_EQ(coverage["earliestEvent"], "2025-01-01T10:00:00");
  EXPECT_EQ(coverage["latestEvent"], "2025-01-05T12:00:00");
  // A span of four days still counts as one month, not zero.
  EXPECT_EQ(coverage["indexMonths"], 1);
}

}  // namespace
}  // namespace kivrel::api
