// Lookup by id, trees built on demand, thread summaries, message dates and the cache form.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "thread_builder/tests/event_factory.h"
#include "thread_builder/tests/event_generator.h"
#include "thread_builder/thread_builder.h"

namespace kivrel {
namespace {

using nlohmann::ordered_json;
using testing::Ev;

// Gives a builder whose build() has already run, with the progress lines it prints kept out of the
// test output.
std::unique_ptr<ThreadBuilder> built(std::shared_ptr<const EventArray> events) {
  auto b = std::make_unique<ThreadBuilder>(std::move(events));
  ::testing::internal::CaptureStdout();
  b->build();
  ::testing::internal::GetCapturedStdout();
  return b;
}

// Adds the display names that the short event form is not used for here. An empty list of
// recipients leaves those already made from the event in place.
EventRecord with_names(Ev e, std::optional<std::string> sender_name,
                       std::vector<RecipientRecord> to = {}) {
  EventRecord r = testing::make_event(e);
  r.sender.name = std::move(sender_name);
  if (!to.empty()) r.to = std::move(to);
  return r;
}

TEST(ThreadTreesTest, SingleMessageSummary) {
  auto b = built(testing::make_events({{.id = "m",
                                        .subject = "Hello",
                                        .ts = "2025-03-01T14:02:07",
                                        .from = "A@x.org",
                                        .to = {"b@x.org"}}}));
  const ordered_json s = ThreadBuilder::get_thread_summary(*b->threads()[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // The list is compared in order, so moving a key in the summary fails the test even when the
  // values stay the same.
  EXPECT_EQ(keys, (std::vector<std::string>{"threadId", "subject", "messageCount", "participants",
                                            "participantMap", "hasAttachments", "attachmentNames",
                                            "attachmentEmailMap", "firstTimestamp", "lastTimestamp",
                                            "messageDates"}));
  EXPECT_EQ(s["threadId"], "m");
  EXPECT_EQ(s["messageCount"], 1);
  EXPECT_EQ(s["participants"], (ordered_json{"a@x.org", "b@x.org"}));
  EXPECT_EQ(s["participantMap"], ordered_json::object());
  EXPECT_EQ(s["hasAttachments"], false);
  EXPECT_EQ(s["firstTimestamp"], "2025-03-01T14:02:07");
  EXPECT_EQ(s["lastTimestamp"], "2025-03-01T14:02:07");
  EXPECT_EQ(s["messageDates"], (ordered_json{"2025-03-01"}));
}

// One thread of four messages that disagree on names, attachments and dates, so that each merging
// rule of the summary shows in its result.
TEST(ThreadTreesTest, SummaryNamesAttachmentsAndDatesFollowTheWalk) {
  auto events = std::make_shared<EventArray>();
  // Walk order: root, r1, r1a, r2.
  events->push_back(with_names({.id = "root",
                                .subject = "Plan",
                                .ts = "2025-03-02T09:00:00",
                                .mid = "<root>",
                                .from = "jane.smith@x.org"},
                               "JANE.SMITH", {{"  ", "Bob@X.org "}, {"bob", "bob@x.org"}}));
  // Dated a day before the message it answers, which separates the root's timestamp from the
  // earliest one and walk order from date order.
  events->push_back(with_names({.id = "r1",
                                .ts = "2025-03-01T08:00:00Z",
                                .mid = "<r1>",
                                .irt = "<root>",
                                .from = "jane.smith@x.org"},
                               " Jane Smith "));
  events->push_back(with_names(
      {.id = "r1a", .ts = "2025-03-02T23:59:59", .irt = "<r1>", .from = "jane.smith@x.org"},
      "J. Smith"));
  events->push_back(
      with_names({.id = "r2", .ts = "2025-03-03T00:00:00", .irt = "<root>", .from = "carol@x.org"},
                 "Carol@X.org", {{"Robert", "bob@x.org"}}));
  (*events)[0].attachments = {{"plan.pdf", 10}, {"", std::nullopt}};
  (*events)[2].attachments = {{"Plan.pdf", 11}};
  (*events)[3].attachments = {{"plan.pdf", 12}};
  auto b = built(events);
  ASSERT_EQ(b->threads().size(), 1u);
  const ordered_json s = ThreadBuilder::get_thread_summary(*b->threads()[0]);
  EXPECT_EQ(s["messageCount"], 4);
  EXPECT_EQ(s["participants"], (ordered_json{"bob@x.org", "carol@x.org", "jane.smith@x.org"}));
  // The local part as name adds nothing; "Jane Smith" wins over the shorter "J. Smith"; the name
  // equal to the whole address adds nothing.
  EXPECT_EQ(s["participantMap"],
            (ordered_json{{"jane.smith@x.org", "Jane Smith"}, {"bob@x.org", "Robert"}}));
  EXPECT_EQ(s["hasAttachments"], true);
  // Names differing in case stay apart, the repeated "plan.pdf" is listed once, and the empty name
  // is left out.
  EXPECT_EQ(s["attachmentNames"], (ordered_json{"plan.pdf", "Plan.pdf"}));
  // The later message in the walk wins for a repeated name: "plan.pdf" is in both root and r2 and
  // maps to r2.
  EXPECT_EQ(s["attachmentEmailMap"], (ordered_json{{"plan.pdf", "r2"}, {"Plan.pdf", "r1a"}}));
  EXPECT_EQ(s["firstTimestamp"], "2025-03-02T09:00:00");  // the root's, not the earliest
  EXPECT_EQ(s["lastTimestamp"], "2025-03-03T00:00:00");
  // One date per message, sorted and with repeats kept. Walk order would have put the root's
  // 2025-03-02 first.
  EXPECT_EQ(s["messageDates"],
            (ordered_json{"2025-03-01", "2025-03-02", "2025-03-02", "2025-03-03"}));
}

// Five messages in one thread, where one attachment has no name and one timestamp cannot be
// parsed.
TEST(ThreadTreesTest, NamelessAttachmentsStillCountAndDatesAreCachedOnTheRoot) {
  auto events = std::make_shared<EventArray>();
  // Each timestamp doubles as the event's id and, after a "<", as its Message-ID. The first event
  // has an empty reply header and becomes the root that the other four answer.
  for (const char* ts : {"2025-01-05T10:00:00", "2025-01-05T11:00:00", "2025-01-05T12:00:00",
                         "2025-01-06T00:00:00", "not a time"})
    events->push_back(testing::make_event({.id = ts,
                                           .ts = ts,
                                           .mid = std::string("<") + ts,
                                           .irt = events->empty() ? "" : "<2025-01-05T10:00:00"}));
  (*events)[1].attachments = {{"", 5}};
  auto b = built(events);
  const ThreadNode& root = *b->find_node("2025-01-05T10:00:00");
  const ordered_json s = ThreadBuilder::get_thread_summary(root);
  EXPECT_EQ(s["hasAttachments"], true);
  EXPECT_EQ(s["attachmentNames"], ordered_json::array());
  // Four dates for five messages, since "not a time" yields none.
  EXPECT_EQ(s["messageDates"],
            (ordered_json{"2025-01-05", "2025-01-05", "2025-01-05", "2025-01-06"}));
  // Filled by the summary call above, and checked first because the next line dereferences it.
  ASSERT_TRUE(root._message_dates_cache.has_value());
  // The marker could not come from any event, so finding it at the end shows that the second call
  // returned the stored list instead of collecting the dates again.
  root._message_dates_cache->push_back("cached");
  EXPECT_EQ(ThreadBuilder::_collect_message_dates(root).back(), "cached");
}

// A root is answered with the forest's own node, while a reply gets a newly made tree with itself
// on top.
TEST(ThreadTreesTest, LookupByIdGivesRootsOrFreshTreesBelowAReply) {
  // 44 characters is the length of prefix that groups conversation indexes. "by-index" carries the
  // same prefix plus ten more characters, so it is linked under "root" without any reply header.
  const std::string h(44, 'e');
  auto events = testing::make_events({
      {.id = "root", .ts = "2025-01-01T00:00:00", .mid = "<root>", .ci = h},
      {.id = "reply", .ts = "2025-01-02T00:00:00", .mid = "<reply>", .irt = "<root>"},
      {.id = "deep", .ts = "2025-01-03T00:00:00", .irt = "<reply>"},
      {.id = "sibling", .ts = "2025-01-03T00:00:00", .irt = "<reply>"},
      {.id = "by-index", .ts = "2025-01-04T00:00:00", .ci = h + "0000000a00"},
  });
  auto b = built(events);
  const auto root = b->get_thread_by_id("root");
  ASSERT_NE(root, nullptr);
  // Compares addresses, so an equal copy of the root would not do.
  EXPECT_EQ(root.get(), b->threads()[0]);
  EXPECT_EQ(ThreadBuilder::get_thread_summary(*root)["messageCount"], 5);

  const auto tree = b->get_thread_by_id("reply");
  ASSERT_NE(tree, nullptr);
  EXPECT_NE(tree.get(), b->find_node("reply"));  // fresh nodes, not the forest's
  const ordered_json record = tree->to_dict();
  // In the forest "reply" hangs below "root", but as the top of its own tree it has no connection
  // and a depth of 0.
  EXPECT_EQ(record["connectionMethod"], "unknown");
  EXPECT_EQ(record["isRoot"], true);
  EXPECT_EQ(record["depth"], 0);
  ASSERT_EQ(record["children"].size(), 2u);
  // Both answers carry the same timestamp, so they are expected in the order of the events.
  EXPECT_EQ(record["children"][0]["emailId"], "deep");
  EXPECT_EQ(record["children"][1]["emailId"], "sibling");
  EXPECT_EQ(record["children"][1]["connectionMethod"], "in-reply-to");
  EXPECT_EQ(record["children"][1]["connectionConfidence"], 1.0);
  // Counts reply, deep and sibling; the message above "reply" is not part of the tree.
  EXPECT_EQ(ThreadBuilder::get_thread_summary(*tree)["messageCount"], 3);

  // The tree built on demand for a root follows In-Reply-To only.
  EXPECT_EQ(ThreadBuilder::get_thread_summary(*b->build_thread_on_demand("root"))["messageCount"],
            4);
  EXPECT_EQ(b->get_thread_by_id("nobody"), nullptr);
}

// The builder is destroyed at the end of the inner block, and the test keeps no handle on the
// events. The returned pointers alone must keep alive the nodes, their children and the text they
// refer to.
TEST(ThreadTreesTest, HandedOutTreesOutliveTheBuilder) {
  std::shared_ptr<const ThreadNode> root, tree;
  {
    auto b = built(testing::make_events(
        {{.id = "r", .subject = "Kept", .mid = "<r>"}, {.id = "c", .mid = "<c>", .irt = "<r>"}}));
    // A root and a reply are both requested because they take different paths: one is shared from
    // the forest, the other is built on demand.
    root = b->get_thread_by_id("r");
    tree = b->get_thread_by_id("c");
  }
  EXPECT_EQ(root->subject, "Kept");
  EXPECT_EQ(root->children.at(0)->to_dict()["emailId"], "c");
  EXPECT_EQ(*tree->email_id, "c");
}

// A chain of 20000 messages, each answering the one before. Walks that recurse once per level risk
// running out of stack at this depth, and repeated scans from each message would make the test
// very slow.
TEST(ThreadTreesTest, LongReplyChainsNeitherRecurseNorRepeat) {
  auto events = std::make_shared<EventArray>();
  const int n = 20000;
  // Appending rather than "<" + ...: gcc 12 warns falsely (-Wrestrict) on that form at -O2.
  const auto with_prefix = [](const char* prefix, int k) {
    std::string s = prefix;
    s += std::to_string(k);
    return s;
  };
  const auto angled = [&](int k) { return with_prefix("<", k) + '>'; };
  // Message 3 has id "m3" and Message-ID "<3>" and answers "<2>"; message 0 has an empty reply
  // header and is the root.
  for (int i = 0; i < n; ++i)
    events->push_back(testing::make_event(
        {.id = with_prefix("m", i), .mid = angled(i), .irt = i ? angled(i - 1) : ""}));
  auto b = built(events);
  ASSERT_EQ(b->threads().size(), 1u);
  const ordered_json record = b->threads()[0]->to_dict();
  const ordered_json* deepest = &record;
  while (!(*deepest)["children"].empty()) deepest = &(*deepest)["children"][0];
  // Depth counts from 0 at the root, so the last of 20000 messages sits at 19999.
  EXPECT_EQ((*deepest)["depth"], n - 1);
  EXPECT_EQ(ThreadBuilder::get_thread_summary(*b->build_thread_on_demand("m0"))["messageCount"], n);
}

// Eight threads ask one builder for summaries and trees at once. Summaries fill the date cache on
// the shared roots, so overlapping first requests are the case of interest.
TEST(ThreadTreesTest, ConcurrentRequestsShareTheForestSafely) {
  auto events = std::make_shared<const EventArray>(
      testing::generate_events({.events = 2000, .seed = 11, .hostile = true}));
  auto b = built(events);
  // Not touched until the workers are done, so its summaries are computed by a single thread and
  // serve as the expected values.
  auto quiet = built(events);  // the same forest, asked by one thread only
  std::vector<std::thread> workers;
  std::atomic<int> mismatches{0};
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      // Each worker visits all the roots but starts 97 further on than the one before, so the
      // workers cross the same roots at different moments.
      for (std::size_t i = 0; i < b->threads().size(); ++i) {
        const ThreadNode& root =
            *b->threads()[(i + static_cast<std::size_t>(w) * 97) % b->threads().size()];
        (void)ThreadBuilder::get_thread_summary(root);
        const auto tree = b->get_thread_by_id(
            (*events)[(i * 7 + static_cast<std::size_t>(w)) % events->size()].id.value_or(""));
        if (tree) (void)tree->to_dict();
      }
    });
  }
  // The comparison below must wait for the workers, or it would read summaries while they are
  // still being made.
  for (auto& t : workers) t.join();
  for (std::size_t i = 0; i < b->threads().size(); ++i)
    if (ThreadBuilder::get_thread_summary(*b->threads()[i]) !=
        ThreadBuilder::get_thread_summary(*quiet->threads()[i]))
      ++mismatches;
  EXPECT_EQ(mismatches, 0);
}

// Checks the cache envelope for no threads and for two, with the keys in fixed order.
TEST(ThreadTreesTest, CacheFormWrapsSummaryAndTree) {
  auto b = built(testing::make_events(
      {{.id = "a", .ts = "2025-01-01T00:00:00"}, {.id = "b", .ts = "2025-01-02T00:00:00"}}));
  const ordered_json empty = ThreadBuilder::serialize_threads_for_cache({});
  EXPECT_EQ(empty["cache_version"], "1.0");
  EXPECT_EQ(empty["thread_count"], 0);
  EXPECT_EQ(empty["threads"], ordered_json::array());
  // The creation time cannot be known ahead, so the check is that it parses as a timestamp.
  EXPECT_TRUE(parse_iso_timestamp(empty["created_at"].get<std::string>()).has_value());

  const ordered_json full = ThreadBuilder::serialize_threads_for_cache(b->threads());
  std::vector<std::string> keys;
  for (const auto& [k, v] : full.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"cache_version", "created_at", "thread_count", "threads"}));
  EXPECT_EQ(full["thread_count"], 2);
  // The two messages are not linked, and threads run from most recent to oldest, so "b" of 2
  // January comes before "a".
  EXPECT_EQ(full["threads"][0]["summary"]["threadId"], "b");
  EXPECT_EQ(full["threads"][0]["tree"]["emailId"], "b");
  EXPECT_TRUE(full["threads"][1]["tree"].contains("children"));
}

// The parsed sender is cleared while the stored JSON text holds a plain string for it. The string
// in the record therefore shows that to_dict answers from the stored text and passes on a value of
// an unexpected type unchanged.
TEST(ThreadTreesTest, VerbatimEventsAnswerAsStored) {
  auto events = std::make_shared<EventArray>();
  EventRecord odd = testing::make_event({.id = "v", .from = "a@x"});
  odd.sender = {};
  odd.verbatim = R"({"id": "v", "subject": "", "sender": "not a record", "to": [], "extra": 1})";
  events->push_back(odd);
  auto b = built(events);
  const ordered_json record = b->threads()[0]->to_dict();
  EXPECT_EQ(record["sender"], "not a record");
  // The stored text has neither of these keys, so the record supplies an empty list for one and
  // null for the other.
  EXPECT_EQ(record["cc"], ordered_json::array());
  EXPECT_EQ(record["direction"], nullptr);
}

}  // namespace
}  // namespace kivrel
