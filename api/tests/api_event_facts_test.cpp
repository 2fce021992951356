// The per-load facet values: narrowing from them selects exactly the events the per-event rule
// selects, whatever the spelling of the stored addresses and mailboxes.
#include <gtest/gtest.h>

#include <array>

#include "api/search/event_facts.h"
#include "api/search/thread_filters.h"
#include "api_test_support.h"

namespace kivrel::api {
namespace {

using testing::Ev;

// Events are addressed by position, so event 0 has the id "1". Between them they cover mixed case,
// surrounding spaces, a subdomain, the lookalike domain notacme.com, an address without "@", an
// empty date and a date without a time.
EventArray facts_mailbox() {
  EventArray events = {
      Ev("1")
          .from("Ann@Acme.com")
          .to(" bob@client.de ")
          .cc("dee@eu.acme.com")
          .at("2024-01-05T09:00:00"),
      Ev("2").from("ann@acme.com").to("ANN@ACME.COM").at("2024-01-31T23:59:59"),
      Ev("3").from("").to("").cc("cy@old.net").at("2023-06-01T12:00:00"),
      Ev("4").from("no-domain").at(""),
      Ev("5").from("x@notacme.com").to("me@home.org"),
      Ev("6").from("Müller@Straße.de").to("me@home.org").at("2024-02-10"),
  };
  events[0].source_mailbox = "Analyst@Acme.com ";
  events[1].source_mailbox = "analyst@acme.com";
  events[2].source_mailbox = "other@acme.com";
  events[4].direction = "out";
  events[5].sender.address.reset();
  // Takes away the address set above, so the straße.de filter meets an event whose sender address
  // is missing altogether, not merely empty.
  return events;
}

TEST(EventFacts, NarrowingMatchesThePerEventRule) {
  const EventArray events = facts_mailbox();
  const EventFacts facts(events);
  // from, to, since, until, direction, mailbox
  const std::array<const char*, 6> cases[] = {
      {"acme.com", "", "", "", "", ""},
      {"ann@acme.com", "", "", "", "", ""},
      {"@ACME.com", "", "", "", "", ""},
      {"", "acme.com", "", "", "", ""},
      {"", "bob@client.de", "", "", "", ""},
      {"", "home.org", "", "", "out", ""},
      {"", "", "2024-01-06", "2024-01-31", "", ""},
      {"", "", "", "2023", "", ""},
      {"", "", "", "", "in", "analyst@acme.com"},
      {"straße.de", "", "", "", "", ""},
      {"nobody.example", "acme.com", "", "", "", ""},
  };
  for (const auto& c : cases) {
    ThreadFilters f;
    f.from = c[0], f.to = c[1], f.since = c[2], f.until = c[3], f.direction = c[4],
    f.mailbox = c[5];
    const EventSet fast = passing_events(events, facts, f);
    // No expected set is written out: event_passes is the reference. Going through all positions
    // catches an event wrongly left out as well as one wrongly let in.
    for (std::uint32_t i = 0; i < events.size(); ++i)
      EXPECT_EQ(fast.contains(i), event_passes(events[i], f))
          << "event " << i << " from=" << f.from << " to=" << f.to << " mailbox=" << f.mailbox;
  }
}

TEST(EventFacts, ValuesKeptOncePerSpelling) {
  const EventArray events = facts_mailbox();
  const EventFacts facts(events);
  // The facts hold small ids, not text, so equal ids mean one stored value. The text comes back
  // through the matching table, in lower case.
  EXPECT_EQ(facts.sender(0), facts.sender(1));  // "Ann@Acme.com" and "ann@acme.com"
  EXPECT_EQ(facts.addresses().value(facts.sender(0)), "ann@acme.com");
  // The domain is looked up by the id of an address, not by the position of an event.
  EXPECT_EQ(facts.domains().value(facts.domain_of_address(facts.sender(0))), "acme.com");
  // An empty sender has no id at all, while event 3 below has an address id but no domain.
  EXPECT_EQ(facts.sender(2), EventFacts::kNone);
  EXPECT_EQ(facts.domain_of_address(facts.sender(3)), EventFacts::kNone);  // no "@"
  ASSERT_EQ(facts.recipients(2).size(), 1u);                               // the empty To left out
  EXPECT_EQ(facts.addresses().value(facts.recipients(2)[0]), "cy@old.net");
  // The month is the first seven characters of the timestamp; an empty timestamp yields no month.
  EXPECT_EQ(facts.months().value(facts.month(0)), "2024-01");
  EXPECT_EQ(facts.month(3), EventFacts::kNone);
  EXPECT_EQ(facts.mailbox(4), EventFacts::kNone);
}

}  // namespace
}  // namespace kivrel::api
