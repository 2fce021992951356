#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "foundation/local_time.h"

// What the main-application launch decides from the files and settings it reads on each call.
// Kept free of I/O so the rules can be checked on their own.
namespace kivrel::launcher {

// The age assumed when `last_indexed` is not set.
inline constexpr double kUnknownAgeHours = 999;
// Above this age a refresh runs even when auto-refresh is off.
inline constexpr double kAlwaysRefreshAfterHours = 24;

// Age in hours of a snapshot recorded at `last_indexed` (a local ISO 8601 date-time), measured
// on the wall clock of `now` as a fraction. nullopt when the value is not set (null, absent,
// empty or false). Throws std::invalid_argument when it is set but is no such date-time.
std::optional<double> snapshot_age_hours(const nlohmann::ordered_json& last_indexed,
                                         Clock::time_point now);

struct RefreshDecision {
  bool due = false;
  // When due: the reason shown in the refresh line; otherwise the whole "skipped" line.
  std::string text;
};

// The auto-refresh rules in their order: below the threshold never; above 24 hours always;
// otherwise as the auto-refresh switch says. `threshold` is printed as stored.
RefreshDecision decide_auto_refresh(double age_hours, const nlohmann::ordered_json& threshold,
                                    bool auto_refresh_on_open);

enum class LaunchOutcome {
  kReindex,                // the refresh flag asks for a new full index
  kFirstIndex,             // no snapshot yet
  kIncrementalRefresh,     // stale snapshot and Outlook running
  kRefreshSkippedOutlook,  // a refresh was due but Outlook is not running; open the main page
  kOpenMainPage,
};

struct LaunchFacts {
  bool refresh_requested = false;
  bool snapshot_exists = false;
  double age_hours = kUnknownAgeHours;
  nlohmann::ordered_json threshold = 1;
  bool auto_refresh_on_open = true;
};

// The whole decision. Outlook is asked only when a refresh is due.
LaunchOutcome choose_launch_outcome(const LaunchFacts& facts,
                                    const std::function<bool()>& outlook_running);

// A setting's truth the way a loosely typed reader takes it: null, false, 0 and empty are false.
bool setting_is_true(const nlohmann::ordered_json& value);

}  // namespace kivrel::launcher
