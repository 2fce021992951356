/*
 * Turns the optional asOf query value into the moment a report counts back from, and into the
 * record that tells the reader which moment was used. A handler first parses the parameter and
 * stops if that fails, then resolves it against the load's newest message, and finally passes the
 * resolved time on to the record.
 */
#include "api/report/report_as_of_param.h"

#include <httplib.h>

#include "api/frame/json_reply.h"
#include "foundation/local_time.h"
#include "reports/report_time.h"
#include "thread_builder/json_object.h"

namespace kivrel::api {

bool read_as_of_param(const httplib::Request& req, httplib::Response& res,
                      std::optional<ReportAsOf>& out) {
  // Cleared first, so a value left from earlier use cannot pass for a requested one.
  out.reset();
  if (!req.has_param("asOf")) return true;
  out = parse_as_of(req.get_param_value("asOf"));
  if (out) return true;
  // The value itself is not repeated: it may be any bytes.
  reply_json(res,
             nlohmann::ordered_json{{"detail",
                                     "asOf must be now, latest or a date written YYYY-MM-DD "
                                     "(years 1900 to 2199)"}},
             400);
  return false;
}

std::chrono::system_clock::time_point report_as_of_time(const std::optional<ReportAsOf>& as_of,
                                                        const LoadedData& data,
                                                        std::chrono::system_clock::time_point now) {
  // An explicit "now" and an absent parameter resolve alike; they differ only in that the caller
  // still has a value to report.
  if (!as_of || as_of->kind == ReportAsOf::Kind::kNow) return now;
  return as_of_time(*as_of, data.newest_message(), now);
}

nlohmann::ordered_json as_of_record(const ReportAsOf& as_of,
                                    std::chrono::system_clock::time_point at,
                                    const LoadedData& data, std::optional<std::int64_t> days) {
  const std::optional<NewestMessage>& newest = data.newest_message();
  std::string time;
  // A date stands for its whole day, so 2024-03-05 is recorded as 2024-03-05T23:59:59.999999.
  // "latest" without a newest message falls through to the text of `at`.
  if (as_of.kind == ReportAsOf::Kind::kDate)
    time = as_of.text() + "T23:59:59.999999";
  else if (as_of.kind == ReportAsOf::Kind::kLatest && newest)
    time = newest->timestamp;
  else
    time = local_timestamp_text(at);
  JsonObject record(4);
  record.add("requested", as_of.text())
      .add("time", std::move(time))
      .add("newestMessage",
           newest ? nlohmann::ordered_json(newest->timestamp) : nlohmann::ordered_json(nullptr));
  // Derived from `at`, which must be the time the report itself used, or the window start shown
  // would not match its contents.
  if (days) record.add("windowStart", cutoff_date_text(*days, at));
  return record.done();
}

}  // namespace kivrel::api
