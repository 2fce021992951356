// The audit trail of one thread: its header, span, link counts and parts.

#include "reports/audit_trail.h"

#include <gtest/gtest.h>

#include "thread_builder/tests/event_factory.h"
#include "thread_builder/thread_builder.h"

namespace kivrel {
namespace {

using nlohmann::ordered_json;

// Builds the threads of a few events and makes the audit trail of one by id. The forest is built
// once in the constructor, so a test can ask for several trails, and the fixed generation time
// keeps each result the same on every run.
struct Forest {
  std::unique_ptr<ThreadBuilder> builder;
  explicit Forest(std::shared_ptr<const EventArray> events)
      : builder(std::make_unique<ThreadBuilder>(std::move(events))) {
    ::testing::internal::CaptureStdout();
    builder->build();
    ::testing::internal::GetCapturedStdout();
  }
  // The default `metadata` is a JSON null, not an empty object; it stands for a load without
  // export metadata.
  ordered_json trail(const std::string& id, const ordered_json& metadata = {}) const {
    const auto root = builder->get_thread_by_id(id);
    EXPECT_TRUE(root) << id;
    return _build_audit_trail(id, *root, metadata, "2025-07-01T10:00:00.123456");
  }
};

// The smallest thread: first and last timestamp are the same one, so the range is 0 days, and the
// only message counts as a root, not as linked. The capital in the sender address shows that
// participants are keyed in lower case.
TEST(AuditTrailTest, SingleMessageThread) {
  const Forest f(testing::make_events({{.id = "only",
                                        .ts = "2025-01-01T10:00:00",
                                        .mid = "<o>",
                                        .from = "A@x.org",
                                        .to = {"b@x.org"}}}));
  const ordered_json t = f.trail("only", {{"export_time", "2025-06-30T09:00:00"}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : t.items()) keys.push_back(k);
  // Compared as a list because the order of the keys is part of the result, not just their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"threadId", "subject", "generatedAt", "kivrelVersion",
                                            "indexedAt", "thread", "participants", "messages",
                                            "attachmentChains", "reconstructionSummary"}));
  EXPECT_EQ(t["subject"], "(no subject)");
  EXPECT_EQ(t["generatedAt"], "2025-07-01T10:00:00.123456");
  EXPECT_EQ(t["kivrelVersion"], "1.4.4");
  EXPECT_EQ(t["indexedAt"], "2025-06-30T09:00:00");
  EXPECT_EQ(t["thread"], (ordered_json{{"messageCount", 1},
                                       {"firstTimestamp", "2025-01-01T10:00:00"},
                                       {"lastTimestamp", "2025-01-01T10:00:00"},
                                       {"dateRangeDays", 0}}));
  EXPECT_EQ(
      t["reconstructionSummary"],
      (ordered_json{
          {"rfcLinked", 0}, {"outlookLinked", 0}, {"heuristicLinked", 0}, {"rootMessages", 1}}));
  EXPECT_EQ(t["participants"]["a@x.org"]["role"], "primary");
  EXPECT_EQ(t["attachmentChains"], ordered_json::array());
  EXPECT_EQ(f.trail("only")["indexedAt"], nullptr);  // no metadata
}

TEST(AuditTrailTest, InReplyToChainAndTreeBuiltOnDemand) {
  const Forest f(testing::make_events({
      {.id = "a", .subject = "Plan", .ts = "2025-01-01T10:00:00", .mid = "<a>", .from = "p@x"},
      {.id = "b",
       .subject = "Re: Plan",
       .ts = "2025-01-02T11:00:00",
       .mid = "<b>",
       .irt = "<a>",
       .from = "q@x"},
      {.id = "c",
       .subject = "Re: Plan",
       .ts = "2025-01-03T09:00:00",
       .mid = "<c>",
       .irt = "<b>",
       .from = "p@x"},
  }));
  const ordered_json t = f.trail("a");
  EXPECT_EQ(t["subject"], "Plan");
  // The counts split the thread without overlap: b and c are linked by In-Reply-To and a is the
  // root, 2 + 1 for 3 messages.
  EXPECT_EQ(t["reconstructionSummary"]["rfcLinked"], 2);
  EXPECT_EQ(t["reconstructionSummary"]["rootMessages"], 1);
  EXPECT_EQ(t["thread"]["messageCount"], 3);
  EXPECT_EQ(t["thread"]["dateRangeDays"], 1);  // 47 hours
  EXPECT_EQ(t["messages"][2]["connectionMethod"], "in-reply-to");

  // "b" is not a root: its tree is built on demand, every link by In-Reply-To.
  const ordered_json sub = f.trail("b");
  EXPECT_EQ(sub["threadId"], "b");
  EXPECT_EQ(sub["thread"]["messageCount"], 2);
  EXPECT_EQ(sub["thread"]["firstTimestamp"], "2025-01-02T11:00:00");
  // As the root of its own tree, b is counted under `rootMessages` even though it answers a; only
  // the link from c to b remains, so 1 + 1 makes the 2 messages.
  EXPECT_EQ(
      sub["reconstructionSummary"],
      (ordered_json{
          {"rfcLinked", 1}, {"outlookLinked", 0}, {"heuristicLinked", 0}, {"rootMessages", 1}}));
}

// The first two cases lie on either side of a day boundary, 47 and 48 hours. The other three are
// spans for which `whole_days_between` has no value, and there the trail must show the number 0,
// not null.
TEST(AuditTrailTest, DayRangeRoundsDownAndUnmeasurableSpansAreZero) {
  struct Case {
    std::string first, last;
    int days;
  };
  const Case cases[] = {
      {"2025-01-01T10:00:00", "2025-01-03T09:00:00", 1},
      {"2025-01-01T10:00:00", "2025-01-03T10:00:00", 2},
      {"", "2025-01-03T10:00:00", 0},                           // undated root
      {"2025-01-01T10:00:00", "2025-01-09T10:00:00+01:00", 0},  // zoned and not: not comparable
      {"2025-01-01T10:00:00", "garbage", 0},
  };
  for (const Case& c : cases) {
    // The ids repeat in every case, so each gets its own forest. The In-Reply-To link holds both
    // messages in one thread whatever their timestamps say.
    const Forest f(testing::make_events({
        {.id = "r", .ts = c.first, .mid = "<r>"},
        {.id = "s", .ts = c.last, .mid = "<s>", .irt = "<r>"},
    }));
    EXPECT_EQ(f.trail("r")["thread"]["dateRangeDays"], c.days) << c.first << " .. " << c.last;
  }
}

}  // namespace
}  // namespace kivrel
