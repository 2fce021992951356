#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "foundation/local_time.h"
#include "launcher/idle_loop.h"
#include "launcher/process_exit.h"
#include "launcher/refresh_decision.h"
#include "launcher/setup_handoff.h"

namespace {

using kivrel::Clock;
using kivrel::launcher::LaunchFacts;
using kivrel::launcher::LaunchOutcome;
using Json = nlohmann::ordered_json;

struct AgeCase {
  const char* name;
  double age_hours;  // negative: last_indexed not set
  Json threshold;
  bool auto_on;
  bool due;
  std::string text;
};

void PrintTo(const AgeCase& c, std::ostream* os) {
  *os << c.name;
}

class LauncherRefreshRules : public testing::TestWithParam<AgeCase> {};

// The age goes through last_indexed as the launcher reads it, so the parsing, the wall-clock
// difference and the rule order are checked together.
TEST_P(LauncherRefreshRules, DecideInOrderWithTheirConsoleTexts) {
  // Ages are taken on the wall clock; a daylight-saving change inside the age would shift it.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const AgeCase& c = GetParam();
  const auto now = Clock::now();
  const Json last_indexed =
      c.age_hours < 0
          ? Json(nullptr)
          : Json(kivrel::local_timestamp_text(
                now - std::chrono::microseconds(static_cast<long long>(c.age_hours * 3600e6))));
  const auto age = kivrel::launcher::snapshot_age_hours(last_indexed, now);
  const double hours = age.value_or(kivrel::launcher::kUnknownAgeHours);
  if (c.age_hours >= 0) {
    EXPECT_NEAR(hours, c.age_hours, 1e-6);
  }

  const auto d = kivrel::launcher::decide_auto_refresh(hours, c.threshold, c.auto_on);
  EXPECT_EQ(d.due, c.due);
  EXPECT_EQ(d.text, c.text);

  // Outlook is asked only when a refresh is due; not running turns it into the skipped flag.
  LaunchFacts facts{false, true, hours, c.threshold, c.auto_on};
  for (const bool running : {true, false}) {
    int asked = 0;
    const LaunchOutcome outcome = kivrel::launcher::choose_launch_outcome(facts, [&] {
      ++asked;
      return running;
    });
    const LaunchOutcome expected = !c.due    ? LaunchOutcome::kOpenMainPage
                                   : running ? LaunchOutcome::kIncrementalRefresh
                                             : LaunchOutcome::kRefreshSkippedOutlook;
    EXPECT_EQ(outcome, expected) << "outlook running: " << running;
    EXPECT_EQ(asked, c.due ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherRefreshRules,
    testing::Values(
        AgeCase{"young", 0.5, 1, true, false,
                "  Auto-refresh: skipped (snapshot is 0.5h old, threshold is 1h)"},
        AgeCase{"stale_auto_on", 5, 1, true, true, "auto-refresh enabled and snapshot is 5.0h old"},
        AgeCase{"stale_auto_off", 5, 1, false, false,
                "  Auto-refresh: skipped (auto_refresh_on_open=False, snapshot is 5.0h old)"},
        AgeCase{"old_auto_off", 30, 1, false, true,
                "snapshot is 30 hours old (auto-refresh always runs after 24h)"},
        AgeCase{"threshold_above_a_day", 30, 48, true, false,
                "  Auto-refresh: skipped (snapshot is 30.0h old, threshold is 48h)"},
        AgeCase{"exactly_a_day", 24, 1, false, false,
                "  Auto-refresh: skipped (auto_refresh_on_open=False, snapshot is 24.0h old)"},
        AgeCase{"never_indexed", -1, 1, false, true,
                "snapshot is 999 hours old (auto-refresh always runs after 24h)"},
        // The threshold is printed as it is stored.
        AgeCase{"fractional_threshold", 0.2, 1.5, true, false,
                "  Auto-refresh: skipped (snapshot is 0.2h old, threshold is 1.5h)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LauncherLaunchOutcome, RequestedReindexComesBeforeEverythingAndNeverAsksOutlook) {
  const auto never = [] {
    ADD_FAILURE() << "Outlook was asked";
    return true;
  };
  using kivrel::launcher::choose_launch_outcome;
  EXPECT_EQ(choose_launch_outcome({true, true, 0.1, 1, true}, never), LaunchOutcome::kReindex);
  EXPECT_EQ(choose_launch_outcome({true, false, 999, 1, true}, never), LaunchOutcome::kReindex);
  EXPECT_EQ(choose_launch_outcome({false, false, 999, 1, true}, never), LaunchOutcome::kFirstIndex);
}

TEST(LauncherSnapshotAge, ReadsLocalDateTimesAndRefusesOtherText) {
  const auto now = Clock::now();
  using kivrel::launcher::snapshot_age_hours;
  for (const Json& unset : {Json(nullptr), Json(""), Json(false)}) {
    EXPECT_FALSE(snapshot_age_hours(unset, now).has_value()) << unset.dump();
  }
  // Date only, minutes only, milliseconds and microseconds all count as date-times.
  for (const char* text : {"2024-01-01", "2024-01-01T10:30", "2024-01-01 10:30:00.123",
                           "2024-01-01T10:30:00.123456"}) {
    EXPECT_GT(snapshot_age_hours(Json(text), now).value(), 0) << text;
  }
  for (const Json& bad :
       {Json("yesterday"), Json("2024-13-01T00:00:00"), Json("2023-02-29T00:00:00"),
        Json("2024-01-01T10:30:00+02:00"), Json(17)}) {
    EXPECT_THROW(snapshot_age_hours(bad, now), std::invalid_argument) << bad.dump();
  }
}

}  // namespace

// The wizard's save is seen by the wait's final test; a Ctrl+C in that moment must still end the
// program instead of being cleared as the wait hands over.
TEST(LauncherWait, ACtrlCDuringTheFinalTestEndsTheProgramInOrder) {
  kivrel::launcher::catch_interrupts();
  int tests = 0;
  try {
    kivrel::launcher::_wait_until([&] {
      ++tests;
      ::raise(SIGINT);
      return true;
    });
    ADD_FAILURE() << "the wait went on after a Ctrl+C";
  } catch (const kivrel::launcher::ProcessExit& exit) {
    EXPECT_EQ(exit.code, 0);
  }
  EXPECT_EQ(tests, 1);
  kivrel::launcher::release_interrupts();
}
