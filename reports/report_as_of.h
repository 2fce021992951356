#pragma once

// The moment a report counts back from. Mail under investigation is often years old, so a
// report can count its windows, open-item ages and waiting days from the newest indexed message
// or from the end of a chosen day instead of from today.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "thread_builder/thread_builder.h"

namespace kivrel {

struct ReportAsOf {
  enum class Kind { kNow, kLatest, kDate };
  Kind kind = Kind::kNow;
  std::chrono::year_month_day date{};  // kDate only
  // The value as the answers name it: "now", "latest" or "YYYY-MM-DD".
  std::string text() const;
};

// An `asOf` value: "now" or "latest" (in any letter case), or a calendar date YYYY-MM-DD of the
// years 1900 to 2199; blanks around it are ignored. Nullopt for anything else, an impossible day
// such as 2025-02-30 too.
std::optional<ReportAsOf> parse_as_of(std::string_view text);

// The time of the snapshot's last indexing run as the report clock reads it (µs since 1970 of
// the written wall clock): the later of `export_time` and `last_incremental_refresh` (an
// incremental run keeps the first and moves only the second). Nullopt when neither is readable.
std::optional<std::int64_t> indexing_run_time(const nlohmann::ordered_json& export_metadata);

struct NewestMessage {
  std::string timestamp;  // as stored
  std::int64_t us = 0;    // the parsed instant; a time without zone by its wall clock
};

// The newest message of the index: the largest parsed timestamp (compared as instants, not as
// text), leaving out mail dated after `run_us`, the indexing run, which only a wrong clock or
// spam can be (one such message must not empty every window). Equal instants keep the first.
// Nullopt when no message is left.
std::optional<NewestMessage> newest_indexed_message(const EventArray& events,
                                                    std::optional<std::int64_t> run_us);

// The moment the report counts back from, on the clock the report rules compare stored times
// with: now: `now`; latest: the newest message (`now` when there is none); a date: the last
// microsecond of that day as the stored times write it, which is the computer's local clock.
// The newest message counts within the years a date may name.
std::chrono::system_clock::time_point as_of_time(const ReportAsOf& as_of,
                                                 const std::optional<NewestMessage>& newest,
                                                 std::chrono::system_clock::time_point now);

}  // namespace kivrel
