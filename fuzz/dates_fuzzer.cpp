// The date and timestamp parsers: ISO 8601 as stored and as the reports and the query server
// read it, the indexer's naive date-times, the list filters' since/until, the day spans and
// cut-offs of the reports, and RFC 5322 header dates. The input is two texts split at the first
// line break; numbers are taken from the first eight bytes.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "api/search/text_functions.h"
#include "api/search/thread_filters.h"
#include "fuzz_support.h"
#include "indexer/naive_time.h"
#include "outlook/mime_reader.h"
#include "reports/report_time.h"
#include "thread_builder/iso_timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = kivrel::fuzz::as_text(data, size);
  const auto cut = input.find('\n');
  const std::string_view first = input.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? "" : input.substr(cut + 1);

  for (const std::string_view text : {first, second}) {
    if (const auto t = kivrel::parse_iso_timestamp(text)) (void)t->sort_us();
    (void)kivrel::parse_report_timestamp(text);
    (void)kivrel::indexer::parse_naive_datetime(text);
    (void)kivrel::api::parse_ts(text);
  }
  (void)kivrel::whole_days_between(first, second);

  std::int64_t n = 0;
  std::memcpy(&n, data, std::min(size, sizeof n));
  // Any day count, on a day within the clock's range (about 1970 +/- 126 years).
  (void)kivrel::cutoff_date_text(
      n, std::chrono::system_clock::time_point(std::chrono::seconds(n % 4'000'000'000)));

  httplib::Request req;
  req.params.emplace("since", std::string(first));
  req.params.emplace("until", std::string(second));
  httplib::Response res;
  if (const auto filters = kivrel::api::read_thread_filters(req, res)) (void)filters->narrows();

  std::string header = "Date: ";
  header.append(first);
  header += "\r\nReceived: from x by y; ";
  header.append(second);
  header += "\r\n\r\n";
  (void)kivrel::outlook::files::scan_header_dates(header);
  return 0;
}
