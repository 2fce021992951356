/*
 * Checks the participant figures worked out from built threads, first by a direct call on ten
 * messages, then through a shared state filled in the background. Both tests build the threads
 * before the figures are asked for, and look people up by address.
 */
#include <gtest/gtest.h>

#include "api/search/participant_stats.h"
#include "api_test_support.h"

namespace kivrel::api {
namespace {

using testing::Ev;

// Ten messages: "lead" sends 3 (30%), "half" sends 1 (10%), "watch" is only ever on CC, "hidden"
// only ever on BCC, "told" only on To.
TEST(ParticipantStats, RolesFollowSentShareThenToShare) {
  auto events = std::make_shared<EventArray>();
  for (int i = 0; i < 10; ++i) {
    Ev e("m" + std::to_string(i));
    // The day stays one digit after the "0": i = 8 gives 09, and i = 9 wraps to 01.
    e.subject("Topic " + std::to_string(i))
        .at("2025-01-0" + std::to_string(i % 9 + 1) + "T10:00:00");
    e.from(i < 3    ? "Lead@X.org "
           : i == 3 ? "half@x.org"
                    : "other" + std::to_string(i) + "@x.org",
           i == 1   ? "The Lead Person"
           : i == 2 ? "Lead"
                    : "");
    e.to("told@x.org").cc("watch@x.org", "Watcher").bcc("hidden@x.org");
    events->push_back(e);
  }
  ThreadBuilder builder(events);
  builder.build();
  const ParticipantStats stats = compute_participant_stats(builder.threads());
  EXPECT_EQ(stats.total_messages, 10);
  struct Case {
    const char* address;
    const char* role;
  } cases[] = {{"lead@x.org", "primary"},
               {"half@x.org", "mixed"},
               {"watch@x.org", "observer"},
               {"told@x.org", "primary"},
               {"other5@x.org", "mixed"}};
  for (const Case& c : cases) {
    const ParticipantRecord* r = stats.find(c.address);
    ASSERT_NE(r, nullptr) << c.address;
    EXPECT_EQ(r->role, c.role) << c.address;
    // The mailbox total, not the person's own count: "half" sent one message and still shows 10.
    EXPECT_EQ(r->total_messages, 10);
  }
  EXPECT_EQ(stats.find("lead@x.org")->sent_count, 3);
  // The later, shorter "Lead" must not replace this name.
  EXPECT_EQ(stats.find("lead@x.org")->display_name, "The Lead Person");
  EXPECT_EQ(stats.find("watch@x.org")->cc_count, 10);
  EXPECT_EQ(stats.find("hidden@x.org"), nullptr) << "blind copies are not counted";
}

TEST(ParticipantStats, BackgroundBuildPublishesAndMarksReady) {
  auto events = std::make_shared<EventArray>(
      EventArray{Ev("a").subject("x").from("a@x.org").at("2025-01-01T00:00:00")});
  auto builder = std::make_shared<ThreadBuilder>(events);
  builder->build();
  auto state = std::make_shared<ParticipantStatsState>();
  ParticipantStatsState::launch(state, builder);
  // Polls for at most 500 x 10 ms, about five seconds.
  for (int i = 0; i < 500 && !state->ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(state->ready());
  EXPECT_NE(state->current()->find("a@x.org"), nullptr);
}

}  // namespace
}  // namespace kivrel::api
