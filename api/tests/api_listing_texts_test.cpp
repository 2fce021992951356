/*
 * Builds an index over 600 generated messages, then has four threads ask it for every summary and
 * match record, each in its own shuffled order. The first asker's answers are kept in presized
 * arrays. Once all askers are joined, those answers are compared with texts made directly from the
 * same threads and events, without the index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "api/search/match_record.h"
#include "api/search/search_index.h"
#include "api_test_support.h"

namespace kivrel::api {
namespace {

using testing::Ev;

// Summaries and match records are made when first asked for. Requests ask at the same time and
// in any order: each must still get exactly the text of its own thread or message.
TEST(ThreadSearchIndex, ListingTextsMadeOnDemandAreThoseOfTheirThreadAndMessage) {
  // A fixed seed gives the same mailbox on each run of a build, so a failure can be repeated.
  std::mt19937 rng(11);
  auto events = std::make_shared<EventArray>();
  for (int i = 0; i < 600; ++i) {
    Ev ev("e" + std::to_string(i));
    // The offsets keep day and minute at two digits and in range: i = 49 gives
    // 2025-02-23T10:59:00.
    ev.subject("Topic " + std::to_string(i % 40))
        .from("p" + std::to_string(rng() % 9) + "@x.org", rng() % 2 ? "Pat Doe" : "")
        .to("q" + std::to_string(rng() % 5) + "@x.org")
        .at("2025-02-" + std::to_string(10 + i % 18) + "T10:" + std::to_string(10 + i % 50) +
            ":00");
    ev.message_id("<m" + std::to_string(i) + ">");
    // Replies point only to earlier messages (rng() % i is at most i - 1), so reply chains cannot
    // form a loop; i > 0 also keeps the modulo from dividing by zero.
    if (i > 0 && rng() % 3) ev.reply_to("<m" + std::to_string(rng() % i) + ">");
    if (rng() % 2) ev.body("Numbers\t for \"Q3\"  " + std::to_string(i));
    if (rng() % 4 == 0) ev.attach("plan" + std::to_string(i % 7) + ".pdf");
    events->push_back(ev);
  }
  ThreadBuilder builder(events);
  builder.build();
  const auto index = ThreadSearchIndex::build(*events, &builder, 3);
  ASSERT_EQ(index.size(), builder.threads().size());
  ASSERT_GT(index.size(), 20u);

  std::vector<std::string> summaries(index.size()), records(events->size());
  std::vector<std::thread> askers;
  for (unsigned k = 0; k < 4; ++k) {
    askers.emplace_back([&, k] {
      std::vector<std::size_t> order(std::max(index.size(), events->size()));
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(k));
      for (std::size_t i : order) {
        if (i < index.size()) {
          const std::string_view s = index.summary_json(i);
          // One asker alone writes the results, so the arrays need no lock; the views are copied
          // into strings.
          if (k == 0) summaries[i] = s;
          EXPECT_EQ(s, index.summary_json(i)) << "made once, then kept";
        }
        if (i < events->size()) {
          const std::string_view r = index.match_record(static_cast<std::uint32_t>(i));
          if (k == 0) records[i] = r;
        }
      }
    });
  }
  for (auto& t : askers) t.join();

  for (std::size_t i = 0; i < index.size(); ++i) {
    const auto summary = ThreadBuilder::get_thread_summary(*builder.threads()[i]);
    EXPECT_EQ(index.entry(i).root, builder.threads()[i]);
    EXPECT_EQ(summaries[i], summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    EXPECT_EQ(index.entry(i).last_timestamp, summary["lastTimestamp"].get<std::string>());
  }
  for (std::size_t e = 0; e < events->size(); ++e) {
    std::string expected;
    append_match_record(expected, (*events)[e]);
    EXPECT_EQ(records[e], expected) << "event " << e;
  }
}

}  // namespace
}  // namespace kivrel::api
