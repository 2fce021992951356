// Quoted header blocks end to end: real Maildir files indexed by the real indexer, the server's
// thread detail and gap list. A reply without headers quotes its parent in German Outlook's
// form; another reply names a message that is not here and quotes it in the "wrote" form.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/control/refresh_endpoints.h"
#include "api_request_support.h"
#include "api_test_support.h"
#include "outlook/installation.h"

namespace kivrel::api::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

void write_mail(const fs::path& dir, const std::string& name, const std::string& headers,
                const std::string& body) {
  kivrel::testing::write_file(dir / name, headers +
                                              "MIME-Version: 1.0\r\nContent-Type: text/plain; "
                                              "charset=utf-8\r\n\r\n" +
                                              body);
}

// The method and parent of the message with this subject in a thread detail, "-" for the root.
std::string link_of(const Json& node, const std::string& email_id) {
  if (node["emailId"] == email_id)
    return node["isRoot"].get<bool>() ? "-" : node["connectionMethod"].get<std::string>();
  for (const Json& c : node["children"]) {
    const std::string found = link_of(c, email_id);
    if (!found.empty()) return found;
  }
  return {};
}

class QuotedHeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path cur = mail_.path() / "Maildir" / "cur";
    for (const char* sub : {"cur", "new", "tmp"})
      fs::create_directories(mail_.path() / "Maildir" / sub);
    write_mail(cur, "1.M1:2,S",
               "Message-ID: <q1@quote.test>\r\nFrom: Kim Lo <kim@acme.test>\r\nTo: Ann "
               "<ann@acme.test>\r\nSubject: Offer\r\nDate: Mon, 01 Jan 2024 09:00:00 +0000\r\n",
               "Here it is.\r\n");
    // Closer in time than q1, so the heuristic takes it; no whole or half-hour offset fits.
    write_mail(cur, "2.M2:2,S",
               "Message-ID: <q3@quote.test>\r\nFrom: Kim Lo <kim@acme.test>\r\nTo: Ann "
               "<ann@acme.test>\r\nSubject: RE: Offer\r\nDate: Mon, 01 Jan 2024 11:20:00 "
               "+0000\r\n",
               "One more thing.\r\n");
    // q1 quoted by a German Outlook an hour east of UTC, without a zone.
    write_mail(cur, "3.M3:2,S",
               "Message-ID: <q2@quote.test>\r\nFrom: Ann <ann@acme.test>\r\nTo: Kim Lo "
               "<kim@acme.test>\r\nSubject: RE: Offer\r\nDate: Mon, 01 Jan 2024 12:00:00 "
               "+0000\r\n",
               "Danke!\r\n\r\n-----Ursprüngliche Nachricht-----\r\nVon: Kim Lo "
               "<kim@acme.test>\r\nGesendet: Montag, 1. Januar 2024 10:00\r\nAn: Ann "
               "<ann@acme.test>\r\nBetreff: Offer\r\n\r\nHere it is.\r\n");
    write_mail(cur, "4.M4:2,S",
               "Message-ID: <q4@quote.test>\r\nIn-Reply-To: <gone@quote.test>\r\nFrom: Ann "
               "<ann@acme.test>\r\nTo: someone@else.test\r\nSubject: Re: Dates\r\nDate: Tue, 02 "
               "Jan 2024 12:00:00 +0000\r\n",
               "Fine.\r\n\r\nOn Tue, Jan 2, 2024 at 8:00 AM, Lou Ma <lou@else.test> "
               "wrote:\r\n> Which dates?\r\n");

    outlook::Profile profile;
    profile.stores.push_back({mail_.path() / "Maildir", "ann@acme.test"});
    ApiServerOptions options;
    options.installation = outlook::mailbox_files_installation(profile);
    live_ = std::make_unique<LiveServer>(options);
    write_config(*live_, config(false));
    live_->json("/meta");
    ASSERT_EQ(post_json(*live_, "/refresh-data", R"({"mode": "full"})")["status"], "started");
    for (int i = 0; i < 600 && live_->ctx().refresh->running; ++i)
      std::this_thread::sleep_for(100ms);
    ASSERT_EQ(live_->json("/meta")["eventCount"], 4);
  }

  static Json config(bool quoted_headers) {
    Json c{{"first_run_complete", true},
           {"mailbox", {{"account_name", "ann@acme.test"}}},
           {"indexing", {{"time_range_days", 36500}}}};
    if (quoted_headers) c["threading"] = {{"use_quoted_headers", true}};
    return c;
  }

  // The id of the event with this Message-ID.
  std::string id_of(const std::string& message_id) {
    for (const Json& t : live_->json("/threads")) {
      const Json d = live_->json("/threads/" + t["threadId"].get<std::string>());
      std::vector<const Json*> stack{&d["tree"]};
      while (!stack.empty()) {
        const Json* n = stack.back();
        stack.pop_back();
        if ((*n)["messageId"] == message_id) return (*n)["emailId"];
        for (const Json& c : (*n)["children"]) stack.push_back(&c);
      }
    }
    ADD_FAILURE() << message_id;
    return {};
  }

  TempDir mail_;
  std::unique_ptr<LiveServer> live_;
};

TEST_F(QuotedHeaderTest, TheQuotedParentWinsOverTheHeuristicOnlyWhenAsked) {
  const std::string q1 = id_of("<q1@quote.test>"), q2 = id_of("<q2@quote.test>");
  EXPECT_EQ(link_of(live_->json("/threads/" + q1)["tree"], q2), "heuristic");
  EXPECT_EQ(live_->json("/threads/" + q1)["tree"]["children"][0]["messageId"], "<q3@quote.test>");

  write_config(*live_, config(true));
  live_->touch_snapshot(5);  // loaded again, with the setting
  live_->json("/meta");
  const Json tree = live_->json("/threads/" + q1)["tree"];
  EXPECT_EQ(link_of(tree, q2), "quoted-header");
  bool under_q1 = false;
  for (const Json& c : tree["children"])
    if (c["emailId"] == q2) under_q1 = c["connectionConfidence"] == 0.85;
  EXPECT_TRUE(under_q1);
  const Json trail = live_->json("/audit-trail/" + q1);
  EXPECT_EQ(trail["reconstructionSummary"]["quotedHeaderLinked"], 1);
}

TEST_F(QuotedHeaderTest, AQuoteOfAMissingMessageSaysWhoSentItAndAMatchedQuoteAddsNone) {
  const Json gaps = live_->json("/gaps");
  ASSERT_EQ(gaps["missingCount"], 1);
  const Json& m = gaps["threads"][0]["missing"][0];
  EXPECT_EQ(m["messageId"], "<gone@quote.test>");
  EXPECT_EQ(m["sender"]["address"], "lou@else.test");
  EXPECT_EQ(m["sender"]["name"], "Lou Ma");
  bool quoted = false;
  for (const Json& e : m["evidence"])
    if (e["field"] == "sender") quoted = e["source"] == "quoted header";
  EXPECT_TRUE(quoted);
}

}  // namespace
}  // namespace kivrel::api::testing
