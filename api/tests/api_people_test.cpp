// People on a live server: the owner, merges on address evidence, the user's merge list, and
// the reports counting people.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "api_request_support.h"
#include "api_test_support.h"
#include "foundation/config_manager.h"
#include "indexer/kivrel_pellwick_export_enhanced.h"
#include "outlook/installation.h"

namespace kivrel::api {
namespace {

using testing::days_ago;
using testing::Ev;
using testing::LiveServer;
using testing::post_json;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

EventRecord sent(Ev ev) {
  EventRecord e = ev;
  e.direction = "out";
  return e;
}

constexpr const char* kDn = "/O=ORG/OU=SITE/CN=RECIPIENTS/CN=ME";
constexpr const char* kNotes = "IMCEANOTES-ann+40client+2Ecom+40ORG@org.example";

// The owner writes from her Sent folder under an Exchange DN and waits on Ann, who writes
// plainly and through a Notes gateway; Ann also writes from a second address of her own.
std::vector<EventRecord> fixture() {
  return {
      Ev("p1")
          .subject("Budget")
          .from("ann@client.com", "Ann")
          .to("me@org.example")
          .at(days_ago(20))
          .message_id("<p1>"),
      sent(Ev("p2")
               .subject("RE: Budget")
               .from(kDn, "Me")
               .to(kNotes, "Ann")
               .at(days_ago(15))
               .message_id("<p2>")
               .reply_to("<p1>")),
      Ev("p3")
          .subject("RE: Budget")
          .from(kNotes, "Ann")
          .to(kDn, "Me")
          .at(days_ago(12))
          .message_id("<p3>")
          .reply_to("<p2>"),
      sent(Ev("p4")
               .subject("RE: Budget")
               .from(kDn, "Me")
               .to("ann@client.com", "Ann")
               .at(days_ago(10))
               .message_id("<p4>")
               .reply_to("<p3>")),
      Ev("q1")
          .subject("Lunch")
          .from("ann@home.org", "Ann")
          .to("me@org.example")
          .at(days_ago(3))
          .message_id("<q1>"),
  };
}

const Json* party(const Json& brief, const std::string& email) {
  for (const Json& p : brief["partyRegister"])
    if (p["email"] == email) return &p;
  return nullptr;
}

TEST(PeopleApi, ExchangeFormsReduceToOnePersonInEveryReport) {
  LiveServer s;
  s.data().write("config.json", R"({"mailbox": {"account_name": "me@org.example"}})");
  s.write_snapshot(fixture());

  const Json brief = s.json("/project-brief");
  ASSERT_EQ(brief["partyRegister"].size(), 3u) << brief["partyRegister"].dump(1);
  const Json* owner = party(brief, "me@org.example");
  ASSERT_TRUE(owner);
  EXPECT_EQ((*owner)["sentCount"], 2);
  EXPECT_EQ((*owner)["addresses"], Json({"me@org.example", "/o=org/ou=site/cn=recipients/cn=me"}));
  const Json* ann = party(brief, "ann@client.com");
  ASSERT_TRUE(ann);
  EXPECT_EQ((*ann)["total"], 4);
  // The owner sent last under her DN: the thread is waiting on Ann.
  ASSERT_EQ(brief["openItems"].size(), 1u);
  EXPECT_EQ(brief["openItems"][0]["threadId"], "p1");
  EXPECT_FALSE(brief.contains("ownerNotice"));

  // Each merge with its evidence, for the settings drawer.
  const Json people = s.json("/api/people");
  EXPECT_EQ(people["owner"], "me@org.example");
  EXPECT_EQ(people["ownerSource"], "store");
  ASSERT_EQ(people["merges"].size(), 2u) << people.dump(1);
  EXPECT_EQ(people["merges"][0]["evidence"], "owner-form");
  EXPECT_EQ(people["merges"][1]["evidence"], "gateway-form");
  EXPECT_EQ(people["merges"][1]["person"], "ann@client.com");

  // The user's merge list joins Ann's second address in every report; the audit trail keeps
  // the forms the mail wrote.
  EXPECT_EQ(
      post_json(s, "/api/people", R"({"merges": [["ann@client.com", "Ann@Home.org"]]})")["success"],
      true);
  const Json joined = s.json("/project-brief");
  EXPECT_EQ(joined["partyRegister"].size(), 2u);
  EXPECT_EQ((*party(joined, "ann@client.com"))["threadCount"], 2);
  const Json report = s.json("/relationship-intelligence/ann@home.org");
  EXPECT_EQ(report["summary"]["totalThreads"], 2) << report.dump(1);
  EXPECT_EQ(report["summary"]["messagesSent"], 3);
  EXPECT_EQ(report["addresses"].size(), 3u);
  EXPECT_EQ(s.json("/api/people")["merges"].size(), 3u);
  const Json audit = s.json("/audit-trail/p1");
  const Json& dn = audit["participants"]["/o=org/ou=site/cn=recipients/cn=me"];
  EXPECT_EQ(dn["person"], "me@org.example") << audit["participants"].dump(1);
  EXPECT_FALSE(audit["participants"]["ann@client.com"].contains("person"));

  // Undoing an automatic merge keeps the form apart again.
  EXPECT_EQ(
      post_json(s, "/api/people", std::string(R"({"unmerged": [")") + kNotes + R"("]})")["success"],
      true);
  EXPECT_EQ(s.json("/project-brief")["partyRegister"].size(), 3u);
  const Json undone = s.json("/api/people");
  EXPECT_EQ(undone["unmerged"].size(), 1u);

  // Refusals change nothing.
  EXPECT_EQ(post_json(s, "/api/people", R"({"owner_address": "not an address"})")["success"],
            false);
  EXPECT_EQ(post_json(s, "/api/people", R"({"merges": "ann"})")["success"], false);
  EXPECT_EQ(s.json("/api/people")["owner"], "me@org.example");
}

// between: names people: the owner's DN and Ann's gateway form are the same two people, so all
// four messages of the budget thread are between them, and none of the lunch thread (Ann's
// second address is another person until the user merges it).
TEST(PeopleApi, BetweenCountsEveryAddressOfEachPerson) {
  LiveServer s;
  s.data().write("config.json", R"({"mailbox": {"account_name": "me@org.example"}})");
  s.write_snapshot(fixture());
  const auto between = [&](const std::string& who) {
    return s.json("/threads?syntax=extended&q=" +
                  httplib::detail::encode_query_param("between:" + who));
  };
  const Json threads = between("me@org.example,ann@client.com");
  ASSERT_EQ(threads.size(), 1u) << threads.dump(1);
  EXPECT_EQ(threads[0]["threadId"], "p1");
  EXPECT_EQ(threads[0]["matchCount"], 4);
  EXPECT_EQ(between("ann@client.com,me@org.example")[0]["matchCount"], 4);
  // The same message count whichever form names a side.
  EXPECT_EQ(between(std::string(kDn) + ",ann@client.com")[0]["matchCount"], 4);
  EXPECT_TRUE(between("ann@home.org,ann@client.com").empty());
}

TEST(PeopleApi, WithoutAnOwnerTheReportsSaySo) {
  LiveServer s;
  s.write_snapshot(fixture());
  const Json brief = s.json("/project-brief");
  EXPECT_TRUE(brief["openItems"].empty());
  EXPECT_NE(brief.value("ownerNotice", "").find("owner is not known"), std::string::npos);
  EXPECT_TRUE(s.json("/relationship-intelligence/ann@client.com").contains("ownerNotice"));
  EXPECT_EQ(s.json("/api/people")["ownerSource"], "none");

  // A store's name where the owner's address should be is no owner either.
  s.data().write("config.json", R"({"mailbox": {"account_name": "Personal folders"}})");
  EXPECT_TRUE(s.json("/project-brief").contains("ownerNotice"));
  EXPECT_EQ(s.json("/api/people")["owner"], "");

  // An owner typed in the settings counts at once, before any store name.
  EXPECT_EQ(post_json(s, "/api/people", R"({"owner_address": " Me@Org.example "})")["success"],
            true);
  const Json known = s.json("/project-brief");
  EXPECT_FALSE(known.contains("ownerNotice"));
  EXPECT_EQ(known["openItems"].size(), 1u);
  EXPECT_EQ(s.json("/api/people")["ownerSource"], "settings");
}

// A custodian's archive as investigators get it, indexed by the standalone indexer: it finds
// and stores the owner, whose forms make one row of the party register.
TEST(PeopleApi, EnronCustodianGivesItsOwnerAndItsPeople) {
  const fs::path pst = fs::path(KIVREL_SHARED_DIR) / "corpora" / "enron-lokay.pst";
  if (!fs::exists(pst)) GTEST_SKIP() << "../shared/corpora is absent";
  LiveServer s;
  s.data().write("config.json",
                 R"({"mailbox": {"selected_folders": ["lokay-m"]},
                     "indexing": {"time_range_days": 36500, "max_items_per_folder": 999999}})");
  const config::ConfigStore store(s.data().path() / "config.json");
  std::istringstream no_answer;
  ::testing::internal::CaptureStdout();
  {
    indexer::Indexer run({s.data().path(), s.data().path() / "logs", &store,
                          outlook::mailbox_files_installation(outlook::Profile{{{pst, ""}}, ""}),
                          &no_answer});
    run.run(indexer::RunMode::kFull);
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(store.load()["mailbox"]["owner_address"], "michelle.lokay@enron.com");

  const Json brief = s.json("/project-brief?days=36500");
  const Json* owner = party(brief, "michelle.lokay@enron.com");
  ASSERT_TRUE(owner) << brief["partyRegister"].dump(1);
  ASSERT_TRUE(owner->contains("addresses"));
  EXPECT_NE(std::find((*owner)["addresses"].begin(), (*owner)["addresses"].end(), "lokay"),
            (*owner)["addresses"].end());
  EXPECT_FALSE(party(brief, "lokay"));
  // Notes gateway forms count as the internet address they wrap.
  EXPECT_TRUE(party(brief, "lokay@bigfoot.com"));
  for (const Json& p : brief["partyRegister"])
    EXPECT_EQ(p["email"].get<std::string>().find("imceanotes"), std::string::npos) << p["email"];
  const Json people = s.json("/api/people");
  EXPECT_EQ(people["owner"], "michelle.lokay@enron.com");
  EXPECT_FALSE(people["merges"].empty());
}

}  // namespace
}  // namespace kivrel::api
