// The project brief over a scope of threads: party register, document inventory, timeline.

#include "reports/project_brief.h"

#include <gtest/gtest.h>

#include "reports/message_flattening.h"
#include "reports/tests/report_fixture.h"
#include "reports/version_chains.h"
#include "thread_builder/tests/event_generator.h"

namespace kivrel {
namespace {

using nlohmann::ordered_json;
using testing::jan;
using testing::Mailbox;
using testing::Msg;

// Finds a row by its address, which must be spelled as the register holds it, in lower case. The
// result points into the array passed in, so that array has to be a named variable that outlives
// it; nullptr means the address is not registered.
const ordered_json* party(const ordered_json& parties, const std::string& email) {
  for (const auto& p : parties)
    if (p["email"] == email) return &p;
  return nullptr;
}

TEST(ProjectBriefTest, PartyRegisterRolesOverTheWholeScope) {
  // 100 messages in ten threads of ten: lead sends 30, twelve sends 12, first sends only the
  // earliest message of the scope, filler the rest; watcher is only ever copied.
  std::vector<Msg> msgs;
  std::vector<std::string> roots;
  // n runs on across the threads (n = 10 * t + m) and decides the sender: 0 to 29 is lead, filling
  // t0 to t2; 30 to 41 is twelve, filling t3 and the first two of t4; the rest is filler, except
  // for the last one.
  int n = 0;
  for (int t = 0; t < 10; ++t) {
    roots.push_back("t" + std::to_string(t) + "m0");
    for (int m = 0; m < 10; ++m, ++n) {
      std::string from = n < 30 ? "Lead <LEAD@x.com>" : n < 42 ? "twelve@x.com" : "filler@x.com";
      std::string ts = jan(2 + t, 1 + m);
      // Message 99 is the last reply of t9 but gets a date before all others, so the earliest
      // message of the scope is neither a thread root nor the first one met.
      if (n == 99) from = "First <first@x.com>", ts = "2024-12-31T23:00:00";
      msgs.push_back({"t" + std::to_string(t) + "m" + std::to_string(m),
                      ts,
                      from,
                      {"filler@x.com"},
                      {"Watcher <watcher@x.com>"},
                      {"hidden@x.com"},
                      m == 0 ? "" : "t" + std::to_string(t) + "m" + std::to_string(m - 1)});
    }
  }
  const Mailbox box(msgs);
  const ordered_json parties = _build_party_register(box.threads(roots));
  // Shares are taken over all 100 messages: twelve wrote the whole of t3, yet 12 of 100 makes it
  // mixed, while 30 of 100 is enough for lead to be primary. first sent a single message and is
  // primary all the same, because it is the earliest.
  const std::vector<std::pair<std::string, std::string>> roles = {{"lead@x.com", "primary"},
                                                                  {"twelve@x.com", "mixed"},
                                                                  {"watcher@x.com", "observer"},
                                                                  {"first@x.com", "primary"},
                                                                  {"filler@x.com", "primary"}};
  for (const auto& [email, role] : roles) {
    const ordered_json* p = party(parties, email);
    // An assertion, since the next line dereferences the pointer. It also covers the unchecked
    // lookups of lead and watcher further down.
    ASSERT_TRUE(p) << email;
    EXPECT_EQ((*p)["role"], role) << email;
  }
  EXPECT_EQ(party(parties, "hidden@x.com"), nullptr);  // Bcc is not registered
  const ordered_json& lead = *party(parties, "lead@x.com");
  EXPECT_EQ(lead["displayName"], "Lead");
  EXPECT_EQ(lead["sentCount"], 30);
  EXPECT_EQ(lead["threadCount"], 3);
  // lead's messages run from t0m0 (day 2, hour 1) to t2m9 (day 4, hour 10).
  EXPECT_EQ(lead["firstSeen"], jan(2, 1));
  EXPECT_EQ(lead["lastSeen"], jan(4, 10));
  const ordered_json& watcher = *party(parties, "watcher@x.com");
  EXPECT_EQ(watcher["ccCount"], 100);
  EXPECT_EQ(watcher["threadCount"], 10);
  // Most active first; equal totals keep the order of first registration.
  std::vector<std::string> order;
  for (const auto& p : parties) order.push_back(p["email"]);
  // filler sends 57 messages and is addressed in all 100, which puts it ahead of watcher with 100
  // copies; lead follows with 30, twelve with 12 and first with 1.
  EXPECT_EQ(order, (std::vector<std::string>{"filler@x.com", "watcher@x.com", "lead@x.com",
                                             "twelve@x.com", "first@x.com"}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : lead.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"email", "displayName", "role", "sentCount", "toCount",
                                      "ccCount", "total", "threadCount", "firstSeen", "lastSeen"}));
}

TEST(ProjectBriefTest, DocumentInventoryAcrossThreads) {
  const Mailbox box({
      {"a1", jan(1), "ann@x.com", {"bo@x.com"}, {}, {}, "", "Spec", {{"Spec_v1.pdf", 500}}},
      {"a2", jan(2), "bo@x.com", {"ann@x.com"}, {}, {}, "a1", "", {{"spec_v1.pdf", 500}}},
      {"a3", jan(3), "ann@x.com", {"bo@x.com"}, {}, {}, "a2", "", {{"Spec_v1.pdf", 500}}},
      {"b1",
       jan(5),
       "cy@x.com",
       {"ann@x.com"},
       {},
       {},
       "",
       "Other",
       {{"Spec_v1.pdf", 500}, {"Spec_v2.pdf", 600}, {"logo.png", 1}}},
      {"c1",
       jan(4),
       "cy@x.com",
       {"ann@x.com"},
       {},
       {},
       "",
       "Minutes",
       {{"Minutes.docx", std::nullopt}, {"Minutes.docx", std::nullopt}}},
      {"d1", jan(6), "cy@x.com", {"ann@x.com"}, {}, {}, "", "Nothing"},
  });
  const ordered_json inventory = _build_document_inventory(box.threads({"a1", "b1", "c1", "d1"}));
  // Two entries, spec and minutes: logo.png is left out, and d1 has no attachment to add.
  ASSERT_EQ(inventory.size(), 2u);
  const ordered_json& spec = inventory[0];
  // The version mark, the extension and the letter case are gone from the name, which is how
  // Spec_v1.pdf, spec_v1.pdf and Spec_v2.pdf meet in one entry.
  EXPECT_EQ(spec["normalisedName"], "spec");
  EXPECT_EQ(spec["versionCount"], 2);
  EXPECT_EQ(spec["threadCount"], 2);
  EXPECT_EQ(spec["threadIds"], (ordered_json{"a1", "b1"}));
  // Sent three times in a and once in b: two threads sent it.
  EXPECT_EQ(spec["versions"][0]["filename"], "Spec_v1.pdf");
  EXPECT_EQ(spec["versions"][0]["transmissionCount"], 2);
  // A version is credited to the thread that sent it first: v1 went out in a on day 1 and in b on
  // day 5.
  EXPECT_EQ(spec["versions"][0]["threadId"], "a1");
  EXPECT_EQ(spec["versions"][1]["filename"], "Spec_v2.pdf");
  EXPECT_EQ(spec["versions"][1]["threadId"], "b1");
  // Unknown sizes are never the same file.
  const ordered_json& minutes = inventory[1];
  // The two files share a name and even a message, but neither has a size, so they stay two
  // versions with one transmission each.
  EXPECT_EQ(minutes["versionCount"], 2);
  for (const auto& v : minutes["versions"]) EXPECT_EQ(v["transmissionCount"], 1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : spec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"normalisedName", "versions", "threadIds",
                                            "versionCount", "threadCount"}));
}

TEST(ProjectBriefTest, TimelineAndBrief) {
  // The threads are passed as late, none, early, and the timeline must reorder them by first
  // timestamp, the undated one leading.
  const Mailbox box({
      {"late", jan(9), "Ann Berg <ann@x.com>", {"bo@x.com"}, {}, {}, "", "Late"},
      {"late2", jan(12), "bo@x.com", {"ann@x.com"}, {}, {}, "late"},
      {"none", "", "cy@x.com", {"ann@x.com"}, {}, {}, "", ""},
      {"early", jan(2), "cy@x.com", {"Bo Dahl <bo@x.com>"}, {}, {}, "", "Early"},
  });
  const auto threads = box.threads({"late", "none", "early"});
  const ordered_json open = ordered_json::parse(R"([{"threadId":"early"}])");
  const ordered_json timeline = _build_brief_timeline(threads, open);
  // An undated thread has null as firstTs but an empty string as lastTs. Participants are shown by
  // name where their own thread gives one: bo is Bo Dahl in early and a bare address in late.
  EXPECT_EQ(timeline, ordered_json::parse(R"J([
    {"threadId":"none","subject":"(no subject)","firstTs":null,"lastTs":"","messageCount":1,
     "participants":["ann@x.com","cy@x.com"],"hasOpenItem":false},
    {"threadId":"early","subject":"Early","firstTs":"2025-01-02T09:00:00",
     "lastTs":"2025-01-02T09:00:00","messageCount":1,"participants":["Bo Dahl","cy@x.com"],
     "hasOpenItem":true},
    {"threadId":"late","subject":"Late","firstTs":"2025-01-09T09:00:00",
     "lastTs":"2025-01-12T09:00:00","messageCount":2,"participants":["Ann Berg","bo@x.com"],
     "hasOpenItem":false}])J"));

  const ordered_json brief = build_project_brief({"budget", "@X.com", 30}, threads, open,
                                                 ordered_json{{"indexedAt", nullptr}}, "now");
  // The filter values are echoed as given, capital X included, and select nothing here: no subject
  // contains budget, yet all three threads and their four messages are counted.
  EXPECT_EQ(brief["scope"], ordered_json::parse(R"({"q":"budget","domain":"@X.com","days":30,
                                                   "threadCount":3,"messageCount":4})"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : brief.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"scope", "generatedAt", "kivrelVersion", "coverage",
                                            "partyRegister", "timeline", "documentInventory",
                                            "openItems"}));
  EXPECT_EQ(brief["openItems"], open);

  // With no threads the sections stay present as empty arrays, so a reader of the brief need not
  // handle null or missing keys.
  const ordered_json empty =
      build_project_brief({}, {}, ordered_json::array(), ordered_json::object(), "now");
  EXPECT_EQ(empty["scope"]["threadCount"], 0);
  for (const char* key : {"partyRegister", "timeline", "documentInventory", "openItems"})
    EXPECT_EQ(empty[key], ordered_json::array()) << key;
}

// The inventory reads only the messages that carry documents; per thread it must hold what the
// chains of the fully flattened thread hold (apart from the count, which is per thread there).
TEST(ProjectBriefTest, InventoryOfEachThreadMatchesItsFlattenedChains) {
  ::testing::internal::CaptureStdout();
  testing::GeneratorOptions options;
  options.events = 600;
  options.base_subjects = 12;
  auto events = std::make_shared<EventArray>(testing::generate_events(options));
  // A fixed seed makes each run build the same attachments, so a failure can be repeated.
  std::mt19937 rng(7);
  const char* names[] = {"Plan_v1.docx", "Plan_v2.docx",     "plan_v2.docx",     "Notes.txt",
                         "logo.png",     "Budget 2024.xlsx", "Draft-Budget.xlsx"};
  for (EventRecord& e : *events) {
    // The draw gives -1, 0, 1 or 2, so about half of the events get no attachment, a quarter get
    // one and a quarter two. Events without documents matter because the inventory skips them
    // while the flattened thread keeps them.
    for (int k = static_cast<int>(rng() % 4) - 1; k > 0; --k) {
      // A third of the sizes are unknown and the others are 0, 1 or 2. So few values make equal
      // name and size pairs frequent, which exercises the merging of copies.
      const auto size = rng() % 3 == 0 ? std::nullopt : std::optional<std::int64_t>(rng() % 3);
      e.attachments.push_back({names[rng() % 7], size});
    }
  }
  // Attachments have to be in place before this, as the builder receives the events as shared,
  // constant data.
  ThreadBuilder builder(events);
  builder.build();
  ::testing::internal::GetCapturedStdout();
  std::size_t compared = 0;
  for (const ThreadNode* root : builder.threads()) {
    const auto thread = make_report_thread(builder.get_thread_by_id(*root->email_id));
    // The two sides take different routes to the same chains: expected flattens all messages of
    // the thread, got works on a scope of just this one thread.
    ordered_json expected = _build_attachment_version_chains(_flatten_thread_messages(*root));
    ordered_json got = _build_document_inventory(std::span(&thread, 1));
    // Sizes are asserted before the loops because the indexes run over got and are used on
    // expected as well.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t c = 0; c < got.size(); ++c) {
      ASSERT_EQ(got[c]["normalisedName"], expected[c]["normalisedName"]);
      ASSERT_EQ(got[c]["versions"].size(), expected[c]["versions"].size());
      for (std::size_t v = 0; v < got[c]["versions"].size(); ++v) {
        // Copies, so that keys can be erased without touching the results.
        ordered_json a = got[c]["versions"][v], b = expected[c]["versions"][v];
        // Checked before the erasure below, which removes threadId and the count from both sides
        // and leaves the remaining keys to be compared.
        EXPECT_EQ(a["threadId"], *root->email_id);
        for (ordered_json* entry : {&a, &b}) {
          entry->erase("transmissionCount");
          entry->erase("threadId");
        }
        EXPECT_EQ(a, b);
        ++compared;
      }
    }
  }
  // Guards against an empty success: if neither side found any chain, the loops above would pass
  // without comparing anything.
  EXPECT_GT(compared, 100u);
}

}  // namespace
}  // namespace kivrel
