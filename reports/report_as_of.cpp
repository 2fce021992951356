/*
 * Turns an `asOf` text into the point in time a report counts back from. parse_as_of checks the
 * text and keeps only the kind and the date; as_of_time later resolves these against the clock.
 * For "latest", the result of indexing_run_time goes into newest_indexed_message as an upper
 * limit, and the message found there goes into as_of_time. No state is kept between the calls, and
 * missing or unreadable input comes back as nullopt.
 */
#include "reports/report_as_of.h"

#include <algorithm>
#include <cstdio>

#include "reports/report_time.h"

namespace kivrel {

namespace {

// The years a date may name: the clock's time points hold only some centuries, and no mail
// lies outside these.
constexpr std::chrono::year kFirstYear{1900}, kLastYear{2199};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `lower` must already be in lower case, since only `a` is folded: 'N' (0x4E) with bit 0x20 set
// becomes 'n' (0x6E).
bool iequals_ascii(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] | 0x20) : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

bool digits(std::string_view s) {
  // all_of is true for an empty range, so emptiness is tested separately.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits() to have passed; parse_as_of hands over at most four digits, so the int cannot
// overflow.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

std::optional<std::int64_t> wall_clock_us(const nlohmann::ordered_json& metadata, const char* key) {
  const auto it = metadata.find(key);
  if (it == metadata.end() || !it->is_string()) return std::nullopt;
  const auto parsed = parse_report_timestamp(it->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return parsed->sort_us();
}

}  // namespace

std::string ReportAsOf::text() const {
  if (kind == Kind::kNow) return "now";
  if (kind == Kind::kLatest) return "latest";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buf;
}

std::optional<ReportAsOf> parse_as_of(std::string_view text) {
  text = trimmed(text);
  if (iequals_ascii(text, "now")) return ReportAsOf{};
  if (iequals_ascii(text, "latest")) return ReportAsOf{ReportAsOf::Kind::kLatest, {}};
  // The length is tested first, so the fixed positions below exist. "2025-3-1" has eight
  // characters and is refused: months and days need their leading zero.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::string_view y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{number(y)},
                                         std::chrono::month{static_cast<unsigned>(number(m))},
                                         std::chrono::day{static_cast<unsigned>(number(d))}};
  // year_month_day takes any numbers when built; ok() is what refuses month 13 or 30 February.
  if (!date.ok() || date.year() < kFirstYear || date.year() > kLastYear) return std::nullopt;
  return ReportAsOf{ReportAsOf::Kind::kDate, date};
}

std::optional<std::int64_t> indexing_run_time(const nlohmann::ordered_json& export_metadata) {
  if (!export_metadata.is_object()) return std::nullopt;
  const auto full = wall_clock_us(export_metadata, "export_time");
  const auto refresh = wall_clock_us(export_metadata, "last_incremental_refresh");
  if (full && refresh) return std::max(*full, *refresh);
  // At most one of the two is set here; with neither, `refresh` is itself nullopt.
  return full ? full : refresh;
}

std::optional<NewestMessage> newest_indexed_message(const EventArray& events,
                                                    std::optional<std::int64_t> run_us) {
  const std::string* best = nullptr;
  std::int64_t best_us = 0;
  for (const EventRecord& e : events) {
    if (!e.timestamp || e.timestamp->empty()) continue;
    const auto parsed = parse_report_timestamp(*e.timestamp);
    if (!parsed) continue;
    const std::int64_t us = parsed->sort_us();
    // Without a known run time no message is held back as too late.
    if (run_us && us > *run_us) continue;
    // `!best` lets the first message in even when its time lies before 1970 and is therefore below
    // the initial 0. `best` points into `events`; the text is copied only on return.
    if (!best || us > best_us) best = &*e.timestamp, best_us = us;
  }
  if (!best) return std::nullopt;
  return NewestMessage{*best, best_us};
}

std::chrono::system_clock::time_point as_of_time(const ReportAsOf& as_of,
                                                 const std::optional<NewestMessage>& newest,
                                                 std::chrono::system_clock::time_point now) {
  using std::chrono::microseconds;
  switch (as_of.kind) {
    case ReportAsOf::Kind::kNow:
      return now;
    case ReportAsOf::Kind::kLatest: {
      if (!newest) return now;
      // A message dated far outside the clock's range (a broken date) counts from its edge.
      const auto edge = [](std::chrono::year y) {
        return std::chrono::duration_cast<microseconds>(
                   std::chrono::sys_days(y / 1 / 1).time_since_epoch())
            .count();
      };
      // Clamped while still in microseconds, because a clock that ticks in nanoseconds would
      // overflow on a far-off year during the conversion.
      const std::int64_t us =
          std::clamp(newest->us, edge(kFirstYear), edge(kLastYear + std::chrono::years(1)));
      return std::chrono::system_clock::time_point(microseconds(us));
    }
    case ReportAsOf::Kind::kDate:
      break;
  }
  // Going through sys_days carries over month and year ends: 2025-03-31 becomes 2025-04-01 00:00,
  // and one microsecond less is 2025-03-31 23:59:59.999999.
  const std::chrono::sys_days next_day = std::chrono::sys_days(as_of.date) + std::chrono::days(1);
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(next_day) -
         microseconds(1);
}

}  // namespace kivrel
