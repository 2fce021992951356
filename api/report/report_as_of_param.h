#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/loading/loaded_data.h"
#include "reports/report_as_of.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

// The `asOf` query parameter of the report routes into `out` (left empty when absent). False
// after answering 400 with a readable detail when the value is not one the reports know.
bool read_as_of_param(const httplib::Request& req, httplib::Response& res,
                      std::optional<ReportAsOf>& out);

// The moment the report counts back from: `now` without a requested value.
std::chrono::system_clock::time_point report_as_of_time(const std::optional<ReportAsOf>& as_of,
                                                        const LoadedData& data,
                                                        std::chrono::system_clock::time_point now);

// The `asOf` record that an answer carries when a value was requested, keys in order:
// requested ("now", "latest" or the date), time (the local timestamp text counted back from),
// newestMessage (the newest message's timestamp as stored, null without one) and, for a report
// with a window of `days`, windowStart (the window's first day, YYYY-MM-DD), so a page can tell
// whether the newest mail lies before the window.
nlohmann::ordered_json as_of_record(const ReportAsOf& as_of,
                                    std::chrono::system_clock::time_point at,
                                    const LoadedData& data, std::optional<std::int64_t> days);

}  // namespace kivrel::api
