// The addresses of a load numbered once: every stored form under its compared form, each with
// its person, and reports built on the load's book answer as those that make their own.

#include "reports/address_book.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "report_fixture.h"
#include "reports/project_brief.h"
#include "reports/relationship_intelligence.h"

namespace kivrel {
namespace {

using nlohmann::ordered_json;
using testing::jan;
using testing::Mailbox;
using testing::Msg;

constexpr const char* kBookNotes = "IMCEANOTES-jo+40client+2Ecom+40ORG@org.example";

// An owner, a client written in three ways and as a Notes gateway form, a blank recipient and
// a message without a sender address.
Mailbox book_mailbox() {
  return Mailbox({
      {"a1",
       jan(1),
       "Jo <jo@client.com>",
       {"Me <me@org.example>"},
       {" Kim@Client.COM "},
       {},
       "",
       "Budget plan"},
      {"a2",
       jan(2),
       "me@org.example",
       {"JO@client.com", " "},
       {},
       {"kim@client.com"},
       "a1",
       "RE: Budget plan"},
      {"a3",
       jan(3),
       std::string("Jo <") + kBookNotes + ">",
       {"me@org.example"},
       {},
       {},
       "a2",
       "RE: Budget plan"},
      {"b1", jan(4), "", {"Jo Lee <jo@client.com>", "kim@client.com"}, {}, {}, "", "Budget memo"},
      {"b2",
       jan(5),
       "Kim <kim@client.com>",
       {"me@org.example"},
       {"jo@client.com"},
       {},
       "b1",
       "RE: Budget memo"},
  });
}

TEST(AddressBook, NumbersEachComparedFormOnce) {
  const Mailbox box = book_mailbox();
  const EventArray& events = box.events();
  const AddressBook book(events, nullptr);
  const auto id = [&](std::string_view key) { return book.find(key); };
  // The stored forms of one address share its number; a blank one and a missing sender are
  // the empty address; an address no message has is unknown.
  EXPECT_EQ(book.sender(events[0]), id("jo@client.com"));
  EXPECT_EQ(book.to(events[1])[0], id("jo@client.com"));
  EXPECT_EQ(book.cc(events[0])[0], id("kim@client.com"));
  EXPECT_EQ(book.bcc(events[1])[0], id("kim@client.com"));
  EXPECT_EQ(book.to(events[1])[1], AddressBook::kEmpty);
  EXPECT_EQ(book.sender(events[3]), AddressBook::kEmpty);
  EXPECT_EQ(id(""), AddressBook::kEmpty);
  EXPECT_EQ(id("nobody@client.com"), AddressBook::kNone);
  EXPECT_EQ(book.key(id("kim@client.com")), "kim@client.com");
  // Ranks sort as the texts do.
  EXPECT_LT(book.rank(AddressBook::kEmpty), book.rank(id("jo@client.com")));
  EXPECT_LT(book.rank(id("jo@client.com")), book.rank(id("kim@client.com")));
  EXPECT_LT(book.rank(id("kim@client.com")), book.rank(id("me@org.example")));
  // Every address of a message: the sender, then To, Cc and Bcc in stored order.
  const auto all = book.all(events[1]);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], id("me@org.example"));
  EXPECT_EQ(all[3], id("kim@client.com"));
  // Without people each address is its own person, the gateway form included.
  EXPECT_EQ(book.person(id(address_key(kBookNotes))), id(address_key(kBookNotes)));

  const EventRecord stranger = testing::make_message({"x", jan(9), "jo@client.com"});
  EXPECT_THROW(book.sender(stranger), std::out_of_range);
}

TEST(AddressBook, PersonsFollowThePeople) {
  const Mailbox box = book_mailbox();
  // The gateway form joins its address, the user's list joins kim with an address no message
  // has, which then is the person's main address.
  const People people =
      build_people(box.events(), {"me@org.example", {{"kim@elsewhere.org", "kim@client.com"}}, {}});
  const AddressBook book(box.events(), &people);
  EXPECT_EQ(book.person(book.find(address_key(kBookNotes))), book.find("jo@client.com"));
  const AddressBook::Id kim = book.find("kim@elsewhere.org");
  ASSERT_NE(kim, AddressBook::kNone);
  EXPECT_EQ(book.person(book.find("kim@client.com")), kim);
  EXPECT_EQ(book.person(kim), kim);
  EXPECT_EQ(book.person(book.find("me@org.example")), book.find("me@org.example"));

  // A book over some threads numbers differently, but names the same addresses and people.
  const auto threads = box.threads({"b1"});
  const AddressBook some(threads, &people);
  for (const ReportThread& t : threads)
    for (const EventRecord* e : t.walk) {
      const auto a = book.all(*e), b = some.all(*e);
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(book.key(a[i]), some.key(b[i]));
        EXPECT_EQ(book.key(book.person(a[i])), some.key(some.person(b[i])));
      }
    }
}

// The server builds the reports on the load's book; the same report made without one (each
// report then makes its own over its threads) must read the same, with people and without.
TEST(AddressBook, ReportsOnTheLoadsBookAnswerAsWithout) {
  const Mailbox box = book_mailbox();
  const auto threads = box.threads({"a1", "b1"});
  const People merged = build_people(box.events(), {"me@org.example", {}, {}});
  const People none;
  for (const People* people : {&merged, &none, static_cast<const People*>(nullptr)}) {
    const AddressBook book(box.events(), people);
    for (const char* contact : {"jo@client.com", "kim@client.com", "me@org.example", "x@y.z"}) {
      SCOPED_TRACE(std::string(contact) + (people == &merged ? " merged" : " plain"));
      const ordered_json own = build_relationship_report(contact, threads, "me@org.example",
                                                         ordered_json::object(), "now", people);
      const ordered_json loaded = build_relationship_report(
          contact, threads, "me@org.example", ordered_json::object(), "now", people, &book);
      EXPECT_EQ(own.dump(), loaded.dump());
    }
    const BriefScope scope{"", "", 365};
    EXPECT_EQ(build_project_brief(scope, threads, ordered_json::array(), ordered_json::object(),
                                  "now", people)
                  .dump(),
              build_project_brief(scope, threads, ordered_json::array(), ordered_json::object(),
                                  "now", people, &book)
                  .dump());
  }
}

// The timeline lists each thread's participants as the thread summary does: names that only
// repeat the address or its local part (in any case, ASCII or not) are no names, the longest
// in characters wins and the first of equal length stays, and blank addresses are left out.
TEST(AddressBook, TimelineParticipantsAsTheThreadSummaryListsThem) {
  const Mailbox box({
      {"t1",
       jan(1),
       "JO <jo@client.com>",
       {"Jo@Client.com <jo@client.com>"},
       {"Ana <ana@x.org>"},
       {"Bea <bea@x.org>"},
       "",
       "Names"},
      {"t2",
       jan(2),
       "Ana Lima <ana@x.org>",
       {"ÄNNE <änne@x.org>", " "},
       {"Ána <ana@x.org>"},
       {},
       "t1",
       "RE: Names"},
      {"t3",
       jan(3),
       "Anx Lima <ana@x.org>",
       {"Änne Berg <änne@x.org>", "zed@x.org"},
       {},
       {},
       "t2",
       "RE: Names"},
      {"u1", jan(4), "", {"Kim <KIM@x.org>"}, {}, {}, "", "Other"},
  });
  const auto threads = box.threads({"t1", "u1"});
  const ordered_json timeline = _build_brief_timeline(threads, ordered_json::array());
  ASSERT_EQ(timeline.size(), threads.size());
  for (std::size_t i = 0; i < threads.size(); ++i) {
    auto [addresses, names] = ThreadBuilder::_summary_participants(*threads[i].root);
    ordered_json expected = ordered_json::array();
    for (const std::string& a : addresses) {
      const auto named = std::find_if(names.begin(), names.end(),
                                      [&](const auto& entry) { return entry.first == a; });
      expected.push_back(named != names.end() ? named->second : a);
    }
    EXPECT_EQ(timeline[i]["participants"], expected) << timeline[i].dump();
  }
  EXPECT_EQ(timeline[0]["participants"],
            ordered_json({"Ana Lima", "bea@x.org", "jo@client.com", "zed@x.org", "Änne Berg"}));
}

}  // namespace
}  // namespace kivrel
