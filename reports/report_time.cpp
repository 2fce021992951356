#include "reports/report_time.h"

namespace kivrel {

std::optional<ParsedTimestamp> parse_report_timestamp(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return parse_iso_timestamp(text);
}

std::optional<std::int64_t> whole_days_between(std::string_view first, std::string_view last) {
  const auto a = parse_report_timestamp(first);
  const auto b = parse_report_timestamp(last);
  if (!a || !b || a->offset_seconds.has_value() != b->offset_seconds.has_value())
    return std::nullopt;
  return floor_div(b->sort_us() - a->sort_us(), kMicrosPerDay);
}

}  // namespace kivrel
