// Addresses become people on address evidence only, and the reports count people.

#include "reports/people.h"

#include <gtest/gtest.h>

#include "foundation/unicode_text.h"
#include "report_fixture.h"
#include "reports/project_brief.h"
#include "reports/relationship_intelligence.h"
#include "reports/report_scope.h"

namespace kivrel {
namespace {

using nlohmann::ordered_json;
using testing::jan;
using testing::Mailbox;
using testing::make_message;
using testing::Msg;

constexpr const char* kNotes = "IMCEANOTES-jo+40client+2Ecom+40ORG@org.example";
constexpr const char* kNotesName = "IMCEANOTES-Jo+20Smith_Sales_Org+40ORG@org.example";
constexpr const char* kDn = "/O=ORG/OU=SITE/CN=RECIPIENTS/CN=MEOWNER";

// An owner (me@org.example) whose Sent mail names her by a DN and by a bare name, a client
// written plainly and as a Notes gateway form, a namesake with another address, and an
// assistant who sends from the owner's Sent folder with an address of her own.
EventArray mailbox() {
  std::vector<EventRecord> out;
  const auto add = [&](Msg m, const char* direction = "in") {
    EventRecord e = make_message(m);
    e.direction = direction;
    out.push_back(std::move(e));
  };
  add({"a1", jan(1), "Jo <jo@client.com>", {"Me <me@org.example>"}, {}, {}, "", "Plan"});
  add({"a2",
       jan(2),
       std::string("Me <") + kDn + ">",
       {"Jo <jo@client.com>"},
       {},
       {},
       "a1",
       "RE: Plan"},
      "out");
  add({"a3",
       jan(3),
       std::string("Jo <") + kNotes + ">",
       {"me@org.example"},
       {},
       {},
       "a2",
       "RE: Plan"});
  add({"a4",
       jan(4),
       "Lokay",
       {std::string("Jo <") + kNotes + ">"},
       {"Jo <jo@other.org>"},
       {},
       "a3",
       "RE: Plan"},
      "out");
  add({"b1", jan(5), "Assistant <help@org.example>", {"Jo <jo@client.com>"}, {}, {}, "", "Memo"},
      "out");
  add({"b2", jan(6), "Jo <jo@client.com>", {"help@org.example"}, {}, {}, "b1", "RE: Memo"});
  add({"c1",
       jan(7),
       std::string("Jo Smith <") + kNotesName + ">",
       {"me@org.example"},
       {},
       {},
       "",
       "Notes"});
  return out;
}

TEST(People, MergesOnAddressEvidenceOnly) {
  const EventArray events = mailbox();
  const People people = build_people(events, {"me@org.example", {}, {}});
  EXPECT_EQ(people.addresses_of_person("JO@client.com"),
            (std::vector<std::string>{"jo@client.com", unicode::lower(kNotes)}));
  EXPECT_EQ(people.person_of(kNotes), "jo@client.com");
  // The owner's own forms: the DN and the bare name her Sent mail names her by.
  EXPECT_EQ(people.addresses_of_person("me@org.example"),
            (std::vector<std::string>{"me@org.example", unicode::lower(kDn), "lokay"}));
  EXPECT_TRUE(people.is_owner("Lokay"));
  // A namesake, a delegate with an address of her own and a Notes name stay people of their own.
  EXPECT_EQ(people.person_of("jo@other.org"), "jo@other.org");
  EXPECT_EQ(people.person_of("help@org.example"), "help@org.example");
  EXPECT_EQ(people.person_of(kNotesName), "jo smith/sales/org@org");

  const ordered_json merges = people_merges_json(people);
  ASSERT_EQ(merges.size(), 4u) << merges.dump(1);
  EXPECT_EQ(merges[0]["address"], unicode::lower(kDn));
  EXPECT_EQ(merges[0]["person"], "me@org.example");
  EXPECT_EQ(merges[0]["evidence"], "owner-form");
  EXPECT_EQ(merges[1]["address"], unicode::lower(kNotes));
  EXPECT_EQ(merges[1]["evidence"], "gateway-form");
  EXPECT_NE(merges[1]["detail"].get<std::string>().find("wraps jo@client.com"), std::string::npos);
  EXPECT_EQ(merges[1]["source"], "automatic");

  // Without an owner nothing is the owner's; an undone merge stays apart.
  const People no_owner = build_people(events, {"", {}, {}});
  EXPECT_EQ(no_owner.person_of("lokay"), "lokay");
  EXPECT_FALSE(no_owner.is_owner("me@org.example"));
  const People undone = build_people(events, {"me@org.example", {}, {unicode::lower(kNotes)}});
  EXPECT_EQ(undone.person_of(kNotes), unicode::lower(kNotes));
}

TEST(People, TheUsersMergeListJoinsPeople) {
  const EventArray events = mailbox();
  const People people =
      build_people(events, {"me@org.example", {{"jo@other.org", "jo@client.com"}}, {}});
  EXPECT_EQ(people.person_of("jo@client.com"), "jo@other.org");
  EXPECT_EQ(people.person_of(kNotes), "jo@other.org");
  EXPECT_EQ(people.addresses_of_person(kNotes).size(), 3u);
  const ordered_json merges = people_merges_json(people);
  const auto user = std::find_if(merges.begin(), merges.end(),
                                 [](const auto& m) { return m["address"] == "jo@client.com"; });
  ASSERT_NE(user, merges.end());
  EXPECT_EQ((*user)["source"], "user");
}

TEST(People, ReportsCountPeople) {
  const Mailbox box = Mailbox::of_events(mailbox());
  const auto threads = box.threads({"a1", "b1", "c1"});
  const People people =
      build_people(box.events(), {"me@org.example", {{"jo@other.org", "jo@client.com"}}, {}});

  // The party register: one row per person, with the addresses it holds.
  const ordered_json parties = _build_party_register(threads, &people);
  std::map<std::string, ordered_json> by_email;
  for (const auto& p : parties) by_email[p["email"]] = p;
  ASSERT_TRUE(by_email.contains("me@org.example")) << parties.dump(1);
  EXPECT_FALSE(by_email.contains("lokay"));
  EXPECT_EQ(by_email["me@org.example"]["sentCount"], 2);
  EXPECT_EQ(by_email["me@org.example"]["toCount"], 3);
  EXPECT_EQ(by_email["me@org.example"]["addresses"].size(), 3u);
  EXPECT_EQ(by_email["jo@other.org"]["sentCount"], 3);  // plain, gateway form, merged by the user
  EXPECT_EQ(by_email["jo@other.org"]["threadCount"], 2);
  EXPECT_FALSE(by_email["help@org.example"].contains("addresses"));
  // Without people the register reads as it always did.
  EXPECT_EQ(_build_party_register(threads).size(), 8u);

  // The owner's last message under her bare name leaves the thread open.
  std::vector<const ThreadNode*> roots;
  for (const auto& t : threads) roots.push_back(t.root.get());
  const auto now = ReportClock::from_time_t(1736467200);  // 2025-01-10
  EXPECT_EQ(_get_open_items(roots, "me@org.example", 90, 2, now).size(), 0u);
  const ordered_json open = _get_open_items(roots, "me@org.example", 90, 2, now, &people);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["threadId"], "a1");

  // The relationship report counts every address of the person.
  const std::string contact = "jo@client.com";
  const ordered_json report = build_relationship_report(contact, threads, people.owner(),
                                                        ordered_json::object(), "now", &people);
  EXPECT_EQ(report["summary"]["messagesSent"], 3) << report.dump(1);
  EXPECT_EQ(report["addresses"].size(), 3u);
  EXPECT_FALSE(report.contains("ownerNotice"));
  const People ownerless = build_people(box.events(), {"", {}, {}});
  EXPECT_EQ(build_relationship_report(contact, threads, "", ordered_json::object(), "now",
                                      &ownerless)["ownerNotice"],
            kNoOwnerNotice);
}

}  // namespace
}  // namespace kivrel
