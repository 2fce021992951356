// The moment a report counts back from: reading the asked value, the newest indexed message and
// the time each choice stands for.

#include "reports/report_as_of.h"

#include <gtest/gtest.h>

#include "reports/report_time.h"

namespace kivrel {
namespace {

using nlohmann::ordered_json;
using std::chrono::system_clock;

std::int64_t micros(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::int64_t wall_us(const char* text) {
  return parse_report_timestamp(text)->sort_us();
}

TEST(AsOfTest, ValuesTheReportsKnow) {
  struct Case {
    const char* text;
    const char* read;  // nullptr: refused
  };
  const Case cases[] = {
      {"now", "now"},
      {" NOW\t", "now"},
      {"Latest", "latest"},
      {"2025-01-23", "2025-01-23"},
      {"2024-02-29", "2024-02-29"},
      {" 1900-01-01 ", "1900-01-01"},
      {"2199-12-31", "2199-12-31"},
      {"2025-02-29", nullptr},
      {"2025-13-01", nullptr},
      {"2025-1-23", nullptr},
      {"20250123", nullptr},
      {"2025-01-23T10:00", nullptr},
      {"1899-12-31", nullptr},
      {"2200-01-01", nullptr},
      {"today", nullptr},
      {"", nullptr},
      {"-025-01-01", nullptr},
      {"latest ish", nullptr},
  };
  for (const Case& c : cases) {
    const auto as_of = parse_as_of(c.text);
    if (!c.read) {
      EXPECT_FALSE(as_of) << c.text;
      continue;
    }
    ASSERT_TRUE(as_of) << c.text;
    EXPECT_EQ(as_of->text(), c.read);
  }
}

TEST(AsOfTest, NewestMessageByInstantIgnoringMailAfterTheRun) {
  EventArray events(6);
  events[0].timestamp = "2001-05-01T10:00:00";
  // Later as text, earlier as an instant (18:00 UTC).
  events[1].timestamp = "2001-12-31T23:00:00+05:00";
  events[2].timestamp = "2001-12-31T20:00:00";
  events[3].timestamp = "2031-01-01T00:00:00";  // a future-dated spam message
  events[4].timestamp = "not a time";
  const ordered_json metadata = {{"export_time", "2001-06-01T08:00:00"},
                                 {"last_incremental_refresh", "2002-01-05T09:00:00"}};
  const auto run = indexing_run_time(metadata);
  ASSERT_TRUE(run);
  EXPECT_EQ(*run, wall_us("2002-01-05T09:00:00"));  // the later run, an incremental one

  const auto newest = newest_indexed_message(events, run);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->timestamp, "2001-12-31T20:00:00");
  EXPECT_EQ(newest->us, wall_us("2001-12-31T20:00:00"));
  // Without a run time nothing is left out.
  EXPECT_EQ(newest_indexed_message(events, std::nullopt)->timestamp, "2031-01-01T00:00:00");
  EXPECT_FALSE(newest_indexed_message(events, wall_us("2000-01-01T00:00:00")));
  EXPECT_FALSE(newest_indexed_message(EventArray(2), run));

  EXPECT_EQ(indexing_run_time(ordered_json{{"export_time", "2001-06-01T08:00:00"}}),
            wall_us("2001-06-01T08:00:00"));
  EXPECT_FALSE(indexing_run_time(ordered_json{{"export_time", nullptr}}));
  EXPECT_FALSE(indexing_run_time(ordered_json::array()));
}

TEST(AsOfTest, TheMomentEachValueStandsFor) {
  const system_clock::time_point now =
      std::chrono::sys_days(std::chrono::year{2026} / 12 / 21) + std::chrono::hours(18);
  const NewestMessage newest{"2025-01-23T14:02:07", wall_us("2025-01-23T14:02:07")};
  EXPECT_EQ(as_of_time(*parse_as_of("now"), newest, now), now);
  EXPECT_EQ(micros(as_of_time(*parse_as_of("latest"), newest, now)), newest.us);
  EXPECT_EQ(as_of_time(*parse_as_of("latest"), std::nullopt, now), now);
  // The end of the day on the stored times' clock: a message at 23:59:59 that day is before it.
  EXPECT_EQ(micros(as_of_time(*parse_as_of("2001-03-31"), newest, now)),
            wall_us("2001-04-01T00:00:00") - 1);
  EXPECT_EQ(cutoff_date_text(30, as_of_time(*parse_as_of("2001-03-31"), newest, now)),
            "2001-03-01");
  // A broken date far back stays on the clock.
  const NewestMessage ancient{"1601-01-01T00:00:00", wall_us("1601-01-01T00:00:00")};
  EXPECT_EQ(micros(as_of_time(*parse_as_of("latest"), ancient, now)),
            wall_us("1900-01-01T00:00:00"));
}

}  // namespace
}  // namespace kivrel
